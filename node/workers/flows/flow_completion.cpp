/*
 * Completes a flow item whose last turn found no next plugin. finish_flow_job refuses a missing
 * last run, a flowFailed flag, an empty output or one still under the work folders, then
 * translates the output path, uploads unmapped output and checks that the node can see the file.
 * It rescans the output into a new file record, posts the size statistics, updates the job record
 * and swaps the source's FileJSONDB and StagedJSONDB records for the new one. Each failure ends
 * through fail_flow_item, while a stop seen at the upload or during the scan ends the item as
 * cancelled. The helpers above only build texts and request bodies.
 */
#include "node/workers/flows/flow_completion.h"

#include <utility>

#include "core/clock.h"
#include "core/decimal_text.h"
#include "core/file_scanner/file_scanner_utils.h"
#include "core/fs_utils.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/flows/flow_error_path.h"
#include "node/workers/flows/flow_output_sizes.h"
#include "node/workers/flows/flow_run_context.h"
#include "node/workers/flows/flow_source_file.h"
#include "node/workers/flows/flow_worker_status.h"
#include "node/workers/flows/unmapped_flow_checks.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/crud_trans_dbn.h"
#include "node/workers/records/log_worker_outcome.h"
#include "node/workers/records/scan_file_and_update_record.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {
namespace {

constexpr const char* kSpaceSavedPath = "api/v2/stats/space-saved-add";

std::string work_folder_refusal(const std::string& output_file) {
    return "[-error-]\nFinal working file is still in the transcode cache, not allowed: " +
           output_file +
           ". The file should do something such as replace the original file or be moved to an "
           "output folder. You can also use the 'Set Original File' plugin to reset the working "
           "file back to the original file if you've already copied the file somewhere else and "
           "not made it the new working file.";
}

std::string missing_output_refusal(const std::string& output_file) {
    return "[-error-]\nFinal output file does not exist or is not a file: " + output_file;
}

// Seed for the rescan: the output's server path is both id and file, the record keeps the source's
// library DB, and the footprint comes from the job, else from the library file. Example: a job
// footprintId "" and a library file footprintId "f1" give "f1".
Json scan_seed(const std::string& server_path, const FlowCompletionInput& input) {
    std::string footprint = json_get_string(input.job, "footprintId");
    if (footprint.empty()) footprint = json_get_string(input.originalLibraryFile, "footprintId");
    Json seed = Json::object();
    seed["_id"] = server_path;
    seed["file"] = server_path;
    seed["DB"] = json_get_string(input.originalLibraryFile, "DB");
    seed["footprintId"] = footprint;
    return seed;
}

Json space_saved_body(const WorkerJobContext& context, const FlowCompletionInput& input,
                      double size_diff) {
    Json body = Json::object();
    body["libraryId"] = json_get_string(input.originalLibraryFile, "DB");
    body["spaceSaved"] = size_diff;
    body["nodeId"] = context.nodeConfig.nodeID;
    body["workerType"] = context.workerType;
    body["pluginId"] = json_get_string(input.lastPluginState, "id");
    return body;
}

// duration is now minus the job's start; when the job has no start, start is now and duration is
// 0.
Json job_update_body(const std::string& job_id, const std::string& status, uint64_t now,
                     double start, const FlowOutputSizes& sizes) {
    Json body = Json::object();
    body["_id"] = job_id;
    body["status"] = status;
    body["end"] = now;
    body["fileSizeEndGB"] = sizes.newSize;
    body["fileSizeDiffGB"] = sizes.sizeDiff;
    body["fileSizeRatio"] = sizes.ratio;
    body["duration"] = static_cast<double>(now) - start;
    return body;
}

// Wraps the new record, with empty command and plugin fields, into one log line behind a fixed
// prefix.
std::string file_version_line(const Json& new_file) {
    Json version = Json::object();
    version["lastCliCommand"] = "";
    version["lastPluginId"] = "";
    version["sourceFile"] = new_file;
    return "fileVfileVersionLogJSONString:" + json_dump_compact(version);
}

}  // namespace

Status finish_flow_job(const WorkerJobContext& context, const FlowCompletionInput& input,
                       const Sleeper& sleep) {
    const ServerConnection& connection = context.connection;
    const NodeConfig& config = context.nodeConfig;
    const Json& library_file = input.originalLibraryFile;
    const Json& job = input.job;
    // Automation items are recognised by their library file id; they log no worker outcome and get
    // no file record inserted.
    const bool is_automation = is_automation_dummy_file(json_get_string(library_file, "_id"));
    // Every refusal before the scan ends the item through fail_flow_item with its own staged log.
    const auto error_end = [&](const std::string& staged_log) {
        return fail_flow_item(context, library_file, job, input.lastCompletedCacheFile, staged_log,
                              is_automation);
    };

    if (!input.lastRun) return error_end("Flow ended without a successful plugin run");
    const Json& last_run = *input.lastRun;
    const bool has_variables = last_run.is_object() && last_run.contains("variables");
    // A flow that set flowFailed ends as an error, staging the whole flow log.
    if (has_variables && json_get_bool(last_run["variables"], "flowFailed"))
        return error_end(input.flowLog);
    const std::string output_file = json_get_string(last_run, "outputFile");
    // An output that is only whitespace counts as none.
    if (trim_unicode_space(output_file).empty())
        return error_end("Flow ended without an output file");
    // A plain prefix test on purpose: /cache/job10.mkv counts as inside /cache/job1.
    if (output_file.starts_with(input.workDir) || output_file.starts_with(input.workDirOnNode)) {
        // The refusal is appended to the flow log, or stands alone when that log is blank.
        const std::string refusal = work_folder_refusal(output_file);
        return error_end(
            trim_unicode_space(input.flowLog).empty() ? refusal : input.flowLog + "\n" + refusal);
    }

    // The second translation applies to the result of the first.
    const std::string server_path =
        translate_job_path_to_node(config, input.librarySettings, output_file);
    const std::string node_path = translate_path_server_to_node(
        server_path, job_path_translators(config, input.librarySettings));
    // The stop check lets the upload give up once a stop is requested.
    const WorkerStateHandle state = context.workerState;
    const Status uploaded = check_unmapped_flow_output(
        connection, config, context.workerId, server_path, node_path, stop_requested_check(state));
    // A stop is looked up only when the upload failed and a worker state exists; after a
    // successful upload a pending stop is not acted on here.
    if (const auto stop = uploaded || !state ? std::nullopt : get_kill_request(state)) {
        // Stopped mid-upload: the item ends as a stop during a plugin run does.
        return end_item_processing(connection, config, context.workerId, library_file, job,
                                   "transcodeCancelled", "", input.lastCompletedCacheFile,
                                   cancel_reason_text(*stop));
    }
    // Any other upload failure ends the item as an error with the upload's message.
    if (!uploaded) {
        return error_end(input.flowLog +
                         "\nUnable to upload unmapped flow output to server: " + uploaded.error());
    }
    // A result the node cannot find is no result: nothing may be counted,
    // recorded or swapped for it. A flow that drops the file's record (one
    // that deleted the file, an automation run) inserts none and may end so.
    const bool drops_record =
        is_automation || (has_variables && json_get_bool(last_run["variables"], "removeFromVornu"));
    // The check uses the node path, the one this machine can open.
    const auto found = fs_metadata(node_path);
    if (!drops_record && (!found || !found->is_file())) {
        const std::string missing = missing_output_refusal(node_path);
        return error_end(
            trim_unicode_space(input.flowLog).empty() ? missing : input.flowLog + "\n" + missing);
    }

    std::string log = input.flowLog;
    const auto append = [&](const std::string& text) {
        append_flow_log_line(context, job, log, text);
    };
    IscanTypes scan_types;
    scan_types.mediaInfoScan = true;
    scan_types.exifToolScan = true;
    // Media info and ExifTool scans always run; the closed caption scan runs only when the library
    // settings ask for it.
    scan_types.closedCaptionScan = json_get_bool(input.librarySettings, "closedCaptionScan");
    Result<Json> scanned = scan_file_and_update_record(
        context, {.fileRecord = scan_seed(server_path, input),
                  .scanTypes = scan_types,
                  .workerType = context.workerType,
                  .job = job,
                  .mkvpropeditPath = input.mkvpropeditPath,
                  .librarySettings = input.librarySettings,
                  .extraMessage = std::nullopt,
                  .runMkvpropedit = json_get_bool(input.taskArguments, "runMkvpropedit")});
    if (!scanned) {
        // A stop abandoned the scan's requests: the item ends as a stop
        // during the upload does.
        if (const auto stop = get_kill_request(state)) {
            return end_item_processing(connection, config, context.workerId, library_file, job,
                                       "transcodeCancelled", "", input.lastCompletedCacheFile,
                                       cancel_reason_text(*stop));
        }
        // With no stop pending, the scan error is appended to the log and the item fails with that
        // log.
        append("[-error-]");
        append(scanned.error());
        return fail_flow_item(context, library_file, job, input.lastCompletedCacheFile, log,
                              is_automation);
    }
    Json new_file = std::move(*scanned);

    // The sizes compare the source record with the output's size on the node; file_size_or_zero
    // gives 0 for a file that is gone, as a run that drops its record may leave.
    const FlowOutputSizes sizes = flow_output_sizes(library_file, file_size_or_zero(node_path));
    json_set(new_file, "oldSize", sizes.oldSize);
    json_set(new_file, "newSize", sizes.newSize);
    json_set(new_file, "newVsOldRatio", sizes.ratio);
    append("Old size: " + plain_decimal_text(sizes.oldSize));
    append("New size: " + plain_decimal_text(sizes.newSize));
    append("Size difference: " + plain_decimal_text(sizes.sizeDiff));

    const std::string library_id = json_get_string(library_file, "DB");
    add_flow_statistic(connection, config, library_id, "sizeDiff", sizes.sizeDiff, log);
    // The client gives this post up after five attempts with an ordinary
    // reply, so completion goes on either way.
    (void)request_with_path_translation(connection, config, kSpaceSavedPath,
                                        space_saved_body(context, input, sizes.sizeDiff), false,
                                        sleep);

    Json variables = has_variables ? last_run["variables"] : Json::object();
    const Json* health_check = variables.is_object() && variables.contains("healthCheck")
                                   ? &variables["healthCheck"]
                                   : nullptr;
    // The decision text sets the job status and chooses which worker outcome is logged.
    const std::string decision = flow_decision_text(new_file, library_file);
    const uint64_t now = now_epoch_ms();
    // A truthy healthCheck flow variable replaces the record's HealthCheck; a missing or falsy one
    // gives "Queued".
    json_set(new_file, "HealthCheck",
             health_check && json_truthy(*health_check) ? *health_check : Json("Queued"));
    json_set(new_file, "TranscodeDecisionMaker", decision);
    json_set(new_file, "lastHealthCheckDate", now);
    json_set(new_file, "lastTranscodeDate", now);

    const std::string job_id = json_get_string(job, "jobId");
    // A job without a numeric start uses now, so its duration comes out as 0.
    const double start = json_get_f64(job, "start").value_or(static_cast<double>(now));
    // Automation jobs report "Success" whatever the decision says.
    const std::string status = is_automation ? "Success" : decision;
    // From here the output is in place and the records must say so: these
    // writes repeat until the server takes them, even once a stop came in.
    const ServerConnection insisting = insisting_connection(connection);
    (void)crud_trans_dbn(insisting, config, "JobsJSONDB", "update", job_id,
                         job_update_body(job_id, status, now, start, sizes));

    if (!is_automation) {
        // "Not required" logs "tNq" and adds nothing to the transcode count; any other decision
        // logs "tSuc" and adds 1 to totalTranscodeCount.
        if (decision == "Not required") {
            spawn_log_worker_outcome(connection, config, "tNq");
        } else {
            spawn_log_worker_outcome(connection, config, "tSuc");
            add_flow_statistic(connection, config, library_id, "totalTranscodeCount", 1.0, log);
        }
    }
    // The job's footprint overwrites whatever the scan returned, and is set before the version
    // line so that line shows it.
    json_set(new_file, "footprintId", json_get_string(job, "footprintId"));
    append(file_version_line(new_file));

    // Both source records are removed by the same id, the record's _id or what
    // fallback_to_json_file gives in its place.
    const std::string source_id =
        fallback_to_json_file(json_get_string(library_file, "_id"), library_file);
    (void)crud_trans_dbn(insisting, config, "FileJSONDB", "removeOne", source_id, Json::object());
    (void)crud_trans_dbn(insisting, config, "StagedJSONDB", "removeOne", source_id, Json::object());

    // Waits FLOW_OUTPUT_INSERT_DELAY, 2 seconds, through sleep between removing the source's
    // records and inserting the output's.
    sleep(FLOW_OUTPUT_INSERT_DELAY);
    // Only a non-automation run without removeFromVornu inserts the rescanned record, under its
    // own id.
    if (is_automation) {
        append("Automation flow complete, skipping FileJSONDB insert");
    } else if (json_get_bool(variables, "removeFromVornu")) {
        append("removeFromVornu variable set to true, removing file from Vornu's database");
    } else {
        const std::string new_id =
            fallback_to_json_file(json_get_string(new_file, "_id"), new_file);
        (void)crud_trans_dbn(insisting, config, "FileJSONDB", "insert", new_id,
                             std::move(new_file));
    }
    // The statuses of the insisting writes are discarded, so reaching this point always returns
    // success.
    return {};
}

}  // namespace vornu
