/*
 * Scans a flow plugin's input file, reuses the previous turn's scan from a per-job cache, lets a
 * failure go after a "deleteFile" plugin, checks the output file object a plugin returns, and
 * chooses the final decision text. A cache hit needs the same `_id`, the same size in MiB within
 * 0.000001, and equal scan types. A fresh scan receives the cache by pointer and replaces the
 * cached record and scan types only when it succeeds.
 */
#include "node/workers/flows/flow_source_file.h"

#include <cmath>

#include <fmt/format.h>

#include "core/fs_utils.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/flows/flow_worker_status.h"
#include "node/workers/records/scan_file_and_update_record.h"

namespace vornu {
namespace {

// `extra` is compared too, so any difference in it forces a new scan.
bool same_scan_types(const IscanTypes& a, const IscanTypes& b) {
    return a.mediaInfoScan == b.mediaInfoScan && a.exifToolScan == b.exifToolScan &&
           a.closedCaptionScan == b.closedCaptionScan && a.extra == b.extra;
}

// When json_get_f64 yields nothing, the size counts as 0.
double number_or_zero(const Json& record, const char* key) {
    return json_get_f64(record, key).value_or(0.0);
}

// `_id` and `file` both hold the flow's input path. The job's footprintId comes first, and the
// library file's is used when the job's is empty.
Json seed_record(const FlowScanInput& input) {
    Json seed = Json::object();
    seed["_id"] = input.inputFile;
    seed["file"] = input.inputFile;
    seed["DB"] = json_get_string(input.libraryFile, "DB");
    std::string footprint = json_get_string(input.job, "footprintId");
    if (footprint.empty()) footprint = json_get_string(input.libraryFile, "footprintId");
    seed["footprintId"] = footprint;
    return seed;
}

}  // namespace

Result<Json> scan_flow_source_file(const WorkerJobContext& context, const FlowScanInput& input,
                                   FlowScanCache& cache, std::string& jobLog) {
    // Example: 1572864 bytes gives 1572864 / 1048576 = 1.5 MiB, which matches a cached file_size
    // of 1.5.
    const double size_mib = static_cast<double>(file_size_or_zero(input.nodePath)) / 1048576.0;
    if (cache.record && json_get_string(*cache.record, "_id") == input.inputFile &&
        std::fabs(number_or_zero(*cache.record, "file_size") - size_mib) < 0.000001 &&
        same_scan_types(cache.scanTypes, input.scanTypes)) {
        append_flow_log_line(context, input.job, jobLog, "Using cached scan results");
        return *cache.record;
    }

    append_flow_log_line(context, input.job, jobLog, "Scanning file");
    const bool run_mkvpropedit = json_get_bool(input.taskArgs, "runMkvpropedit");
    auto scanned = scan_file_and_update_record(context, {.fileRecord = seed_record(input),
                                                         .scanTypes = input.scanTypes,
                                                         .workerType = context.workerType,
                                                         .job = input.job,
                                                         .mkvpropeditPath = input.mkvpropeditPath,
                                                         .librarySettings = input.librarySettings,
                                                         .extraMessage = std::nullopt,
                                                         .runMkvpropedit = run_mkvpropedit,
                                                         .scanCache = &cache});
    // On failure the error is returned and the cache keeps its earlier record.
    if (!scanned.ok()) return scanned;
    cache.record = *scanned;
    cache.scanTypes = input.scanTypes;
    append_flow_log_line(context, input.job, jobLog, "Source file scan complete");
    // From the second turn on, the new scan is also logged as a file version with empty command
    // and plugin fields. The first turn writes no such line.
    if (input.turn >= 2) {
        Json version = Json::object();
        version["lastCliCommand"] = "";
        version["lastPluginId"] = "";
        version["sourceFile"] = *scanned;
        append_flow_log_line(context, input.job, jobLog,
                             "fileVfileVersionLogJSONString:" + json_dump_compact(version));
    }
    return scanned;
}

Status skip_missing_deleted_source(const Json& previousState, const WorkerJobContext& context,
                                   const Json& job, std::string& jobLog,
                                   const std::string& inputFile, const Status& failure) {
    // An ok status, or a previous plugin other than "deleteFile", returns the status unchanged.
    if (failure.ok() || json_get_string(previousState, "pluginName") != "deleteFile") {
        return failure;
    }
    append_flow_log_line(context, job, jobLog,
                         fmt::format("Skipping missing deleted flow source file: {}: {}", inputFile,
                                     failure.error()));
    // After the log line, an ok status is returned so the flow goes on.
    return {};
}

Result<Json> check_output_file_obj(const Json& result) {
    if (!result.is_object() || !result.contains("outputFileObj")) {
        return make_error("Flow plugin result is missing outputFileObj");
    }
    const Json& output = result["outputFileObj"];
    if (!output.is_object())
        return make_error("Flow plugin result outputFileObj must be an object");
    std::string id = json_get_string(output, "_id");
    // An empty `_id` falls back to `file`. A value made only of Unicode spaces is rejected.
    if (id.empty()) id = json_get_string(output, "file");
    if (trim_unicode_space(id).empty()) {
        return make_error("Flow plugin result outputFileObj must include _id or file");
    }
    return output;
}

// A different `_id` always gives "Transcode success". With the same `_id`, for example sizes 10
// and 10 give "Not required", 10 and 12 give success, a size on b only gives success, and no size
// on either gives "Not required".
std::string flow_decision_text(const Json& a, const Json& b) {
    if (json_get_string(a, "_id") != json_get_string(b, "_id")) return "Transcode success";
    const auto size_a = json_get_f64(a, "file_size");
    const auto size_b = json_get_f64(b, "file_size");
    if (size_a) return size_b && *size_b == *size_a ? "Not required" : "Transcode success";
    return size_b ? "Transcode success" : "Not required";
}

}  // namespace vornu
