/*
 * Prepares a job's item before any tool runs. pre_process_file checks for a stop and makes sure
 * the source is on the node, downloading it with progress copied into worker status. It checks the
 * source can be read and the transcode cache folder created, then records the sizes. Each failure
 * ends the item on the server through end_before_tools as Error or Cancelled and returns a false
 * first field, so callers go on only when it is true. The other functions are steps run around it:
 * splitting the new-task reply, reporting library settings, and scanning the library file or
 * source, on the node or via the server.
 */
#include "node/workers/classic/pre_process.h"

#include <fmt/format.h>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/json_access.h"
#include "core/tool_paths.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/item_files/job_prechecks.h"
#include "node/workers/item_files/received_file_steps.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/file_record_helpers.h"
#include "node/workers/records/scan_file_and_update_record.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {

// Shared tail of both access-failure texts in pre_process_file, sent both as a worker log line and
// as the staged log.
const char* const PATH_ACCESS_HELP =
    "\r\n"
    " To resolve this, make sure the Server and Node can access the same library and transcode "
    "cache paths.\r\n"
    " For example, /mnt/library on the Server should point to the same location as /mnt/library "
    "on the Node.\r\n"
    " You can set the path translators in Vornu_Node_Config.json for when it's not possible to "
    "have the exact same paths\r\n"
    "(e.g. if you have the Server on Linux but the Node on Windows). For instance, you could set "
    "a translator\r\n"
    " to translate /mnt/library to C:/Library or vice versa.\r\n"
    "\r\n"
    " Path translators are case sensitive.\r\n"
    "\r\n"
    "\r\n"
    " If running the Node on Windows, don't run as admin as that can stop access to network "
    "shares.\r\n";

namespace {

constexpr const char* kScanIndividualFilePath = "api/v2/scan-individual-file";
// 2^30 bytes, used to turn the source size into GiB for worker status; for example 3221225472
// bytes gives 3.0.
constexpr double kBytesPerGib = 1073741824.0;

// Holds references only, so it must not outlive the context or job it was built from; each call
// appends one line to the job's worker log.
class Reporter {
  public:
    Reporter(const WorkerJobContext& context, const Json& job) : context_(context), job_(job) {}
    void operator()(const std::string& text) const {
        append_worker_log_line(context_.connection, context_.workerId, job_, text);
    }

  private:
    const WorkerJobContext& context_;
    const Json& job_;
};

std::string in_quotes(const std::string& text) {
    return "\"" + text + "\"";
}

// pre_process_file reports the first two lines at once and the rest only after the access checks
// pass. The cache folder line is left out for health checks, and an absent cache path shows as
// empty quotes.
std::vector<std::string> build_pre_process_lines(const PreProcessRequest& request) {
    std::vector<std::string> lines = {
        fmt::format("[Step W02] [C{}] Running pre-process file", request.cycle),
        "Checking files can be accessed", "Relevant paths can be accessed",
        "Source file: " + in_quotes(request.sourcePath)};
    if (!request.isHealthCheck)
        lines.push_back("Cache folder: " + in_quotes(request.cachePath.value_or("")));
    return lines;
}

// ExifTool scan always; MediaInfo only for transcodes; closed captions only for transcodes whose
// library sets closedCaptionScan.
IscanTypes library_scan_types(bool is_health_check, const Json& library_settings) {
    IscanTypes types;
    types.exifToolScan = true;
    types.mediaInfoScan = !is_health_check;
    types.closedCaptionScan =
        !is_health_check && json_get_bool(library_settings, "closedCaptionScan");
    return types;
}

// Reported to the worker log just before the scan, as pretty JSON of the three flags.
std::string scan_types_report(const IscanTypes& types) {
    Json shown = Json::object();
    shown["exifToolScan"] = types.exifToolScan;
    shown["mediaInfoScan"] = types.mediaInfoScan;
    shown["closedCaptionScan"] = types.closedCaptionScan;
    return json_dump_pretty(shown);
}

// The mkvpropedit path is resolved from the node config on each call; whether it runs is read from
// the task args.
Result<Json> scan_on_node(const WorkerJobContext& context, const Json& args, const Json& job,
                          const Json& record, const IscanTypes& types, const Json& library_settings,
                          JobScanCache* scan_cache) {
    return scan_file_and_update_record(
        context, {.fileRecord = record,
                  .scanTypes = types,
                  .workerType = context.workerType,
                  .job = job,
                  .mkvpropeditPath = resolve_mkvpropedit_path(context.nodeConfig.mkvpropeditPath,
                                                              context.runtimePaths),
                  .librarySettings = library_settings,
                  .extraMessage = std::nullopt,
                  .runMkvpropedit = json_get_bool(args, "runMkvpropedit"),
                  .scanCache = scan_cache});
}

// The item ends before any tool ran, as "Error" or "Cancelled" (the health
// check's or the transcode's status of that kind), with the staged log.
Result<PreProcessOutcome> end_before_tools(const WorkerJobContext& context,
                                           const PreProcessRequest& request,
                                           const std::string& outcome,
                                           const std::string& staged_log) {
    // Health checks end with the file record and no cache file; transcodes carry the last
    // completed cache file. An outcome of "Error" becomes healthcheckError or transcodeError.
    const Status ended =
        request.isHealthCheck
            ? end_item_processing_with_file(
                  context.connection, context.nodeConfig, context.workerId, request.fileRecord,
                  request.job, "healthcheck" + outcome, staged_log, std::nullopt, false)
            : end_item_processing(context.connection, context.nodeConfig, context.workerId,
                                  request.fileRecord, request.job, "transcode" + outcome, "",
                                  request.lastCompletedCacheFile, staged_log);
    // A failed server end goes up as an error, not as a not-processing outcome.
    if (!ended) return Error{ended.error()};
    return PreProcessOutcome{false, 0};
}

// The source or the cache folder cannot be used.
Result<PreProcessOutcome> end_unreachable(const WorkerJobContext& context,
                                          const PreProcessRequest& request,
                                          const std::string& staged_log) {
    return end_before_tools(context, request, "Error", staged_log);
}

// A kill or cancel that stopped the download ends the item as a stop during
// a tool run does: cancelled, with the stop's reason as the staged log.
Result<PreProcessOutcome> end_stopped(const WorkerJobContext& context,
                                      const PreProcessRequest& request, const KillRequest& stop) {
    // The same reason text is logged to the job and sent as the staged log.
    const std::string reason = cancel_reason_text(stop);
    Reporter(context, request.job)(reason);
    return end_before_tools(context, request, "Cancelled", reason);
}

}  // namespace

// Returns false with no effect when no stop is pending. It returns true once the item has been
// ended as cancelled, after which the caller must not go on with the item.
Result<bool> end_if_stop_requested(const WorkerJobContext& context,
                                   const PreProcessRequest& request) {
    const auto stop = get_kill_request(context.workerState);
    if (!stop) return false;
    auto ended = end_stopped(context, request, *stop);
    if (!ended) return Error{ended.error()};
    return true;
}

// outObj is required; missing librarySettings becomes null. A non-object outObj, or one without
// job or originalLibraryFile, gives empty objects for those parts.
Result<NewTaskParts> split_new_task_args(const Json& args) {
    if (!args.is_object() || !args.contains("outObj"))
        return make_error("get-new-task newFile response is missing outObj");
    NewTaskParts parts;
    parts.outObj = args["outObj"];
    parts.librarySettings = args.value("librarySettings", Json(nullptr));
    parts.job =
        parts.outObj.is_object() ? parts.outObj.value("job", Json::object()) : Json::object();
    parts.originalLibraryFile = parts.outObj.is_object()
                                    ? parts.outObj.value("originalLibraryFile", Json::object())
                                    : Json::object();
    return parts;
}

void report_library_settings(const WorkerJobContext& context, const Json& library_settings,
                             const Json& job) {
    Json shown = Json::object();
    // Paths in the settings are translated from the server's view to the node's before being
    // shown.
    shown["librarySettings"] = translate_json_paths_for_job(library_settings, kServerToNode,
                                                            context.nodeConfig, library_settings);
    Reporter(context, job)(json_dump_compact(shown));
}

// Never fails: a failed scan is logged as a warning, reported, and the unscanned record returned
// unchanged.
Json scan_library_file(const WorkerJobContext& context, bool is_health_check, const Json& args,
                       const Json& library_settings, const Json& job, Json library_file,
                       JobScanCache* scan_cache) {
    const Reporter report(context, job);
    report("Scanning original library file");
    const IscanTypes types = library_scan_types(is_health_check, library_settings);
    report(scan_types_report(types));

    Result<Json> scanned = Json();
    // An unmapped node sends only four identifying fields, read as strings, and lets the server do
    // the scan.
    if (context.nodeConfig.nodeType == "unmapped") {
        report("unmapped node, scanning original using server");
        Json file = Json::object();
        for (const char* key : {"_id", "file", "DB", "footprintId"})
            file[key] = json_get_string(library_file, key);
        Json body = Json::object();
        body["file"] = std::move(file);
        body["scanTypes"] = serialize_scan_types(types);
        // Repeats until the server answers 200 (or the job is stopped); its
        // reply is the record, whatever it is.
        scanned =
            request_with_path_translation_checked(context.connection, context.nodeConfig,
                                                  kScanIndividualFilePath, std::move(body), false);
    } else {
        scanned =
            scan_on_node(context, args, job, library_file, types, library_settings, scan_cache);
    }
    if (!scanned) {
        log_warn(context.logger,
                 fmt::format("Worker {} original {} scan failed: {}", context.workerId,
                             is_health_check ? "healthcheck" : "transcode", scanned.error()));
        report("Node source scan failed, using existing file details: " + scanned.error());
        return library_file;
    }
    // Transcodes copy the library file's automation member onto the scanned record, so it survives
    // the rescan.
    if (!is_health_check && library_file.is_object() && library_file.contains("automation") &&
        scanned->is_object())
        (*scanned)["automation"] = library_file["automation"];
    report("Original file scanned");
    return std::move(*scanned);
}

// Logs the chosen source and puts it, with the work folder, into worker status.
void announce_source_file(const WorkerJobContext& context, const Json& job,
                          const std::string& source_path, const std::string& work_dir) {
    Reporter(context, job)("Source file to work on determined:" + in_quotes(source_path));
    update_worker_status(
        context.workerState,
        {.status = "New task received", .file = source_path, .workDir = work_dir, .job = job});
}

Result<PreProcessOutcome> pre_process_file(const WorkerJobContext& context,
                                           const PreProcessRequest& request) {
    // A stop abandons the item's requests before this step: nothing is
    // fetched or checked for a stopped item.
    if (const auto stop = get_kill_request(context.workerState))
        return end_stopped(context, request, *stop);
    const Reporter report(context, request.job);
    const NodeConfig& config = context.nodeConfig;
    const std::vector<std::string> lines = build_pre_process_lines(request);
    // Only the step header and the first check line go out now; the path lines wait for the checks
    // to pass.
    report(lines[0]);
    report(lines[1]);
    // Only health checks set a status here; transcodes get "Processing" once the checks pass.
    if (request.isHealthCheck)
        update_worker_status(context.workerState, {.status = "Checking source file"});

    // The download's progress sink: each string status or numeric percentage it reports is copied
    // into worker status, and a missing or mistyped member is left out of the update.
    const auto apply_download_progress = [&context](const Json& progress) {
        WorkerStatusUpdate update;
        if (progress.contains("status") && progress["status"].is_string())
            update.status = progress["status"].get<std::string>();
        if (progress.contains("percentage") && progress["percentage"].is_number())
            update.percentage = progress["percentage"].get<double>();
        update_worker_status(context.workerState, update);
    };
    // An unmapped node keeps a job-info file beside a source outside a work
    // folder: a name that leaves no room for it ends the item before anything
    // is fetched.
    if (config.nodeType == "unmapped" &&
        request.sourcePath.find(kWorkDirMark) == std::string::npos) {
        // The failing check's message serves as both the log line and the staged log.
        if (const Status fits = check_job_info_name_fits(request.sourcePath); !fits) {
            log_error(context.logger, fits.error());
            report(fits.error());
            return end_unreachable(context, request, fits.error());
        }
    }
    const WorkerStateHandle state = context.workerState;
    // Lets the download poll for a kill or cancel so it can stop early.
    const auto stop_requested = stop_requested_check(state);
    // Starts as an error, so it holds a size only once the access check below has run.
    Result<uint64_t> source_size = make_error("");
    const Status present = ensure_local_job_file({.connection = context.connection,
                                                  .nodeConfig = config,
                                                  .logger = context.logger,
                                                  .localPath = request.sourcePath,
                                                  .originalPath = request.libraryNodePath,
                                                  .libraryFolder = request.libraryFolder,
                                                  .nodeID = config.nodeID,
                                                  .workerId = context.workerId,
                                                  .job = request.job,
                                                  .serverPath = request.serverPath,
                                                  .progressSink = apply_download_progress,
                                                  .sleep = request.sleep,
                                                  .limits = request.downloadLimits,
                                                  .stopRequested = stop_requested});
    // A failed fetch with a stop pending ends the item as cancelled rather than unreachable;
    // without a stop it falls through to the error end.
    if (!present) {
        if (const auto stop = get_kill_request(state)) return end_stopped(context, request, *stop);
    }
    if (present) {
        source_size = check_source_file_access(request.sourcePath,
                                               request.isHealthCheck ? "Healthcheck" : "Transcode");
    }
    if (!present || !source_size) {
        // The message comes from whichever step failed: the fetch's error if it failed, else the
        // access check's.
        const std::string message = present ? source_size.error() : present.error();
        if (request.isHealthCheck) report("Node healthcheck source validation failed: " + message);
        check_path_read_write(context, request.job, request.sourcePath);
        const std::string text =
            "[2/2] The following source file cannot be accessed on Vornu_Node " + config.nodeID +
            ":" + "\r\n" + " " + in_quotes(request.sourcePath) + "\r\n" + " " + PATH_ACCESS_HELP;
        report(text);
        return end_unreachable(context, request, text);
    }

    // Health checks, and transcodes without a cache path, skip the cache folder check.
    if (!request.isHealthCheck && request.cachePath) {
        const std::string& cache = *request.cachePath;
        if (const Status made = ensure_cache_work_dir(cache); !made) {
            const std::string failure =
                "Unable to create work directory: " + in_quotes(cache) + ": " + made.error();
            log_error(context.logger, failure);
            report(failure);
            const std::string text =
                "[2/2] The following transcode cache path cannot be accessed on Vornu_Node " +
                config.nodeID + ":" + "\r\n" + " " + in_quotes(cache) + "\r\n" + " " +
                PATH_ACCESS_HELP +
                "\r\n You can change the transcode cache in the library "
                "settings\r\n";
            check_path_read_write(context, request.job, cache);
            report(text);
            return end_unreachable(context, request, text);
        }
    }

    // Reached only when the source and cache checks passed, so source_size holds a value below.
    for (size_t i = 2; i < lines.size(); ++i)
        report(lines[i]);
    const double source_gb = static_cast<double>(*source_size) / kBytesPerGib;
    const std::optional<double> file_size = json_get_f64(request.fileRecord, "file_size");
    WorkerStatusUpdate update;
    if (!request.isHealthCheck) {
        update.status = "Processing";
        update.file = request.sourcePath;
    }
    update.sourcefileSizeInGbytes = Json(source_gb);
    // Shows the record's file_size divided by 1000, so 2500 shows 2.5; a record without it shows
    // 0.
    update.originalfileSizeInGbytes = Json(file_size ? *file_size / 1000.0 : 0.0);
    update_worker_status(context.workerState, update);
    // true, with the source size in GiB, tells the caller to go on to the plugins.
    return PreProcessOutcome{true, source_gb};
}

void report_plugins_step(const WorkerJobContext& context, const Json& job, uint32_t cycle) {
    Reporter(context, job)(fmt::format("[Step W03] [C{}] Analysing file - running plugins", cycle));
}

// Without plugin-stack scan types it uses the types an empty plugin list asks for. It never fails,
// and either way the returned record gets the node input path through with_file_id_and_path.
Json scan_source_before_transcode(const WorkerJobContext& context, const Json& args,
                                  const Json& job, const Json& input_record,
                                  const std::string& node_input_path,
                                  const std::optional<IscanTypes>& scan_types,
                                  JobScanCache* scan_cache) {
    const Reporter report(context, job);
    const IscanTypes types = scan_types ? *scan_types : scan_types_for_plugin_texts({});
    report("transcode task, scanning for extra file details before transcode");
    const Json library_settings =
        args.is_object() ? args.value("librarySettings", Json(nullptr)) : Json(nullptr);
    Result<Json> scanned =
        scan_on_node(context, args, job, input_record, types, library_settings, scan_cache);
    if (!scanned) {
        report("Node source scan failed, using existing file details: " + scanned.error());
        return with_file_id_and_path(input_record, node_input_path);
    }
    report("Scan complete");
    return with_file_id_and_path(std::move(*scanned), node_input_path);
}

// handbrakescan wins over ffmpegscan; with neither set, the record comes back untouched. A failed
// scan still reports "Scan complete" and keeps the current record, without the node path attached.
Json choose_healthcheck_scan(const WorkerJobContext& context, const Json& args,
                             const Json& library_settings, const Json& job,
                             const Json& current_record, const std::string& node_path,
                             JobScanCache* scan_cache) {
    const Reporter report(context, job);
    if (json_get_bool(library_settings, "handbrakescan")) {
        report("Handbrake healthcheck task, no need to scan for extra file details");
        return current_record;
    }
    if (!json_get_bool(library_settings, "ffmpegscan")) return current_record;
    report("[1/2] FFmpeg healthcheck task, scanning for extra file details before health check");
    Result<Json> scanned =
        scan_on_node(context, args, job, current_record, scan_types_for_plugin_texts({}),
                     library_settings, scan_cache);
    report("[2/2] Scan complete");
    if (!scanned) return current_record;
    return with_file_id_and_path(std::move(*scanned), node_path);
}

}  // namespace vornu
