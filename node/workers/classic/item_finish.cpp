/*
 * Ends one cycle or item of a classic worker, on the server and on disk. The outcome helpers turn
 * a tool run into a kind string, finish_item_with_error dispatches on that kind, and the two
 * handle_worker_success overloads file a transcode or health-check success. A transcode success
 * checks the output, rescans it, deletes the superseded input and then either returns NextCycle
 * for the plugin stack or finishes the job. Any check that fails on that path goes through
 * end_cycle_with_error into the same error finish. Each deletion first passes a guard that can
 * name a refusal, then waits FINISH_DELETE_PAUSE through the caller's sleep.
 */
#include "node/workers/classic/item_finish.h"

#include <fmt/format.h>

#include "core/file_scanner/file_object.h"
#include "core/fs_utils.h"
#include "core/json_access.h"
#include "core/logger.h"
#include "core/tool_paths.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/records/file_record_helpers.h"
#include "node/workers/records/log_worker_outcome.h"
#include "node/workers/records/scan_file_and_update_record.h"
#include "node/workers/records/update_statistics.h"
#include "node/workers/state/append_worker_log_line.h"
#include "node/workers/state/worker_runtime_state.h"
#include "node/workers/tool_runs/subworker.h"

namespace vornu {
namespace {

void report(const WorkerJobContext& context, const Json& job, const std::string& text) {
    append_worker_log_line(context.connection, context.workerId, job, text);
}

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::string in_quotes(const std::string& path) {
    return "\"" + path + "\"";
}

// Hands an outcome code to spawn_log_worker_outcome; the codes used here are tErr, hErr and hSuc.
void record_outcome(const WorkerJobContext& context, const char* code) {
    spawn_log_worker_outcome(context.connection, context.nodeConfig, code);
}

// Shared opening of both success handlers: progress goes to 100 and the step line carries the
// cycle, e.g. "[Step W06] [C2] Worker [-success-]" for cycle 2.
void start_success(const WorkerJobContext& context, const Json& job, uint32_t cycle) {
    update_worker_status(context.workerState, {.percentage = 100.0});
    report(context, job, fmt::format("[Step W06] [C{}] Worker [-success-]", cycle));
    report(context, job, "Worker success during processing");
}

// The superseded input of a finished cycle: deleted only when it is this
// job's own cache file; the library file and the new output always stay.
void delete_superseded_input(const WorkerJobContext& context, const TranscodeSuccessFinish& f) {
    // The deleting line is reported before any check, so it appears even when the file is kept.
    report(context, f.job, "Deleting non-latest cache file " + in_quotes(f.inputNodePath));
    // A path for which fs_symlink_metadata gives nothing is skipped with no further report.
    if (!fs_symlink_metadata(f.inputNodePath)) return;
    // An input that same_file finds to be the library file is kept without a report.
    if (same_file(f.inputNodePath, f.libraryNodePath)) return;
    const SupersededInputGuard guard{.libraryPath = f.libraryNodePath,
                                     .outputPath = f.outputNodePath,
                                     .earlierOutputs = f.earlierOutputs,
                                     .workFolder = f.workFolder,
                                     .libraryCacheFolder = f.libraryCacheFolder,
                                     .libraryFolder = f.libraryFolder};
    // The guard lists the locations that must survive; a refusal is logged as a warning, reported,
    // and the file stays.
    if (auto refusal = superseded_input_refusal(f.inputNodePath, guard)) {
        const std::string line =
            fmt::format("Keeping {}: {}", in_quotes(f.inputNodePath), *refusal);
        log_warn(context.logger, line);
        report(context, f.job, line);
        return;
    }
    f.sleep(FINISH_DELETE_PAUSE);
    std::error_code ec;
    // std::filesystem::remove returns false without setting ec when nothing is there, hence the
    // fallback message; a failure is only reported as a warning and does not fail the finish.
    if (std::filesystem::remove(f.inputNodePath, ec) && !ec) {
        report(context, f.job, "Deleted successfully");
    } else {
        const std::string error = ec ? ec.message() : std::string("No such file or directory");
        log_error(context.logger, error);
        report(context, f.job, "Deletion [-warning-] " + error);
    }
}

// A failed run's output: deleted only when the run produced it.
void delete_failed_output(const WorkerJobContext& context, const ItemErrorFinish& f) {
    // A blank path or one with no metadata ends here, so a run that produced nothing reports no
    // deletion lines.
    if (is_blank(f.outputPath) || !fs_symlink_metadata(f.outputPath)) return;
    // The guard holds the input, the library file and the output's identity from before the tool;
    // a refusal keeps the file.
    if (auto refusal = output_deletion_refusal(f.outputPath, f.deletionGuard)) {
        const std::string line = fmt::format("Keeping {}: {}", in_quotes(f.outputPath), *refusal);
        log_warn(context.logger, line);
        report(context, f.job, line);
        return;
    }
    report(context, f.job, "[1/2] Trying to delete errored cache file " + in_quotes(f.outputPath));
    f.sleep(FINISH_DELETE_PAUSE);
    std::error_code ec;
    if (std::filesystem::remove(f.outputPath, ec) && !ec) {
        report(context, f.job, "[2/2] Delete success");
    } else {
        // A failure here is reported as an error line, yet the error finish still carries on.
        const std::string error = ec ? ec.message() : std::string("No such file or directory");
        log_error(context.logger, error);
        report(context, f.job, "[2/2] Delete [-error-] " + error);
    }
}

// The cycle's error end after its tool succeeded: the output stays only
// when it stood there before the tool; the input stays the job's last good
// file. A failure the rescan itself reported is in the report already.
Result<SuccessEnd> end_cycle_with_error(const WorkerJobContext& context,
                                        const TranscodeSuccessFinish& f, const std::string& why,
                                        SuccessEnd end, const char* kind = "transcodeError") {
    // For RescanFailed the reason is neither logged nor reported again here; every other end logs
    // a warning and reports it.
    if (end != SuccessEnd::RescanFailed) {
        log_warn(context.logger, fmt::format("Worker {}: {}", context.workerId, why));
        report(context, f.job, why);
    }
    const ItemErrorFinish error{.job = f.job,
                                .libraryFileRecord = f.libraryFileRecord,
                                .lastCompletedCacheFile = f.lastCompletedCacheFile,
                                .inputPath = f.inputNodePath,
                                .outputPath = f.outputNodePath,
                                .kind = kind,
                                .message = why,
                                .lastCliCommand = f.lastCliCommand,
                                .decision = f.decision,
                                .extraReportText = std::nullopt,
                                .cycle = f.cycle,
                                .isHealthCheck = false,
                                .deletionGuard = {.inputPath = f.inputNodePath,
                                                  .libraryPath = f.libraryNodePath,
                                                  .preexistingOutput = f.preexistingOutput},
                                .sleep = f.sleep};
    // A failed error finish replaces the end value with its error; otherwise the caller gets back
    // the end it passed in.
    if (Status ended = finish_item_with_error(context, error); !ended) return Error{ended.error()};
    return end;
}

// What ffprobe's read in a scanned record says against a media file ("could
// not read", "found no stream in"); none when it found a stream.
const char* unreadable_media(const Json& record) {
    // A read flag other than success counts as unreadable before the probe data is looked at; a
    // missing or non-object probe and a missing, non-array or empty streams list all count as no
    // stream.
    if (get_scanner_read(record, "ffProbeRead") != kReadSuccess) return "could not read";
    const auto probe = record.find("ffProbeData");
    if (probe == record.end() || !probe->is_object()) return "found no stream in";
    const auto streams = probe->find("streams");
    if (streams == probe->end() || !streams->is_array() || streams->empty())
        return "found no stream in";
    return nullptr;
}

}  // namespace

SubworkerOutcome transcode_outcome_from_subworker(const WorkerJobContext& context, const Json& job,
                                                  const Result<CliRunOutcome>& run,
                                                  bool log_full_cli_output,
                                                  const std::string& output_node_path) {
    // A run that could not be carried out becomes a transcodeError with the runner's error text
    // and skips the exit report.
    if (!run) return {"transcodeError", run.error()};
    handle_subworker_exit(context.connection, context.workerId, job, *run, log_full_cli_output);
    // This test comes before the cancel test, so a run flagged successful whose output path exists
    // is a success even if it is also flagged cancelled.
    if (run->success && fs_path_exists(output_node_path)) return {"transcodeSuccess", run->output};
    if (run->cancelled) return {"transcodeCancelled", run->output};
    // A successful exit with no output file becomes an error whose message names the missing path
    // ahead of the tool output.
    if (run->success) {
        return {"transcodeError",
                "Transcode command exited successfully but no output file was produced: " +
                    output_node_path + "\n" + run->output};
    }
    return {"transcodeError", run->output};
}

SubworkerOutcome healthcheck_outcome_from_subworker(const WorkerJobContext& context,
                                                    const Json& job,
                                                    const Result<CliRunOutcome>& run,
                                                    bool log_full_cli_output, bool error_flag) {
    if (!run) return {"healthcheckError", run.error()};
    handle_subworker_exit(context.connection, context.workerId, job, *run, log_full_cli_output);
    // Cancellation is consulted only once the run failed or the flag is set, and then picks
    // healthcheckCancelled over healthcheckError.
    if (error_flag || !run->success)
        return {run->cancelled ? "healthcheckCancelled" : "healthcheckError", run->output};
    return {"healthcheckSuccess", run->output};
}

Status finish_item_with_error(const WorkerJobContext& context, const ItemErrorFinish& f) {
    report(context, f.job, "[-error-]");
    report(context, f.job, fmt::format("[Step W07] [C{}] Worker [-error-]", f.cycle));
    report(context, f.job, "Error encountered when processing " + in_quotes(f.inputPath));
    // Health checks skip the missing-output alert, and so does a transcode with a blank output
    // path.
    if (!f.isHealthCheck && !is_blank(f.outputPath) && !fs_symlink_metadata(f.outputPath)) {
        report(context, f.job, "Checking new cache file");
        const std::string alert =
            "Vornu ALERT: NO OUTPUT FILE PRODUCED:  \r\n" + in_quotes(f.outputPath);
        report(context, f.job, alert);
        log_warn(context.logger, alert);
    }
    // The failed output is considered for deletion for every kind, cancellations and health checks
    // included.
    delete_failed_output(context, f);

    // The library id from the DB field is used only for the health-check count.
    const std::string library_id = json_get_string(f.libraryFileRecord, "DB");
    if (f.kind == "transcodeError") {
        // Without a decision no plugin cycle entry is written.
        if (f.decision)
            log_plugin_cycle(context, f.job, f.cycle, "error", *f.decision, f.lastCliCommand);
        report(context, f.job, "Updating transcode stats");
        record_outcome(context, "tErr");
        // A transcode error counts tErr and ends the job through finish_job_with_error, passing
        // the last completed cache file along.
        return finish_job_with_error(context.nodeConfig.nodeID, context.workerId,
                                     context.connection, context.nodeConfig, f.libraryFileRecord,
                                     f.lastCompletedCacheFile, f.job, false, false);
    }
    // A failed health check still adds one to totalHealthCheckCount, as a success does, and ends
    // the item with an empty reason.
    if (f.kind == "healthcheckError") {
        report(context, f.job, "Updating healthcheck stats");
        record_outcome(context, "hErr");
        update_statistics(context.connection, context.nodeConfig, library_id,
                          "totalHealthCheckCount", 1.0);
        return end_item_processing_with_file(context.connection, context.nodeConfig,
                                             context.workerId, f.libraryFileRecord, f.job,
                                             "healthcheckError", "", f.extraReportText, false);
    }
    // Cancellations update no statistics; a cancelled check ends with the message as its reason, a
    // cancelled transcode with an empty reason, the last cache file and the message as the final
    // argument.
    if (f.kind == "transcodeCancelled" || f.kind == "healthcheckCancelled") {
        report(context, f.job, f.message);
        if (f.isHealthCheck) {
            return end_item_processing_with_file(context.connection, context.nodeConfig,
                                                 context.workerId, f.libraryFileRecord, f.job,
                                                 f.kind, f.message, f.extraReportText, false);
        }
        return end_item_processing(context.connection, context.nodeConfig, context.workerId,
                                   f.libraryFileRecord, f.job, f.kind, "", f.lastCompletedCacheFile,
                                   f.message);
    }
    // Any other kind ends here with no server call, after the error lines and the output deletion.
    return {};
}

Result<SuccessEnd> handle_worker_success(const WorkerJobContext& context,
                                         TranscodeSuccessFinish& f) {
    start_success(context, f.job, f.cycle);
    // A file the tool left as it found it is not its work: it is taken as it is.
    const std::optional<FileStamp> output_stamp = file_stamp(f.outputNodePath);
    // The output counts as the tool's when no stamp was taken before it or the stamp changed; an
    // unchanged zero-byte file that already stood there is therefore not rejected as empty.
    const bool written_by_tool =
        !f.outputStampBeforeTool || output_stamp != f.outputStampBeforeTool;
    // Only a present, zero-size file the tool wrote fails here; a missing output goes on to the
    // rescan.
    if (written_by_tool && output_stamp && output_stamp->size == 0) {
        return end_cycle_with_error(
            context, f,
            "Transcode command exited successfully but its output file is empty: " +
                in_quotes(f.outputNodePath),
            SuccessEnd::OutputUnusable);
    }

    const std::string mkvpropedit =
        resolve_mkvpropedit_path(context.nodeConfig.mkvpropeditPath, context.runtimePaths);
    report(context, f.job, "Scanning new file: " + in_quotes(f.outputServerPath));
    // The stub carries the output's server path as both _id and file, plus the library record's DB
    // and footprintId, tying the rescan to the same library.
    Json stub = Json::object();
    stub["_id"] = f.outputServerPath;
    stub["file"] = f.outputServerPath;
    stub["DB"] = json_get_string(f.libraryFileRecord, "DB");
    stub["footprintId"] = json_get_string(f.libraryFileRecord, "footprintId");
    const FileScanRequest request{
        .fileRecord = std::move(stub),
        .scanTypes = f.scanTypes ? *f.scanTypes : read_file_caption_fields({}),
        .workerType = context.workerType,
        .job = f.job,
        .mkvpropeditPath = mkvpropedit,
        .librarySettings = f.librarySettings,
        .extraMessage = std::string("Subworker exited null"),
        .runMkvpropedit = json_get_bool(f.task, "runMkvpropedit")};
    auto scanned = scan_file_and_update_record(context, request);
    if (!scanned) {
        // A stop abandoned the rescan's requests: the item ends as a stop
        // during the run does.
        if (const auto stop = get_kill_request(context.workerState)) {
            return end_cycle_with_error(context, f, cancel_reason_text(*stop),
                                        SuccessEnd::RescanFailed, "transcodeCancelled");
        }
        // The scan-failure warning is logged only when the error finish itself succeeded.
        auto ended = end_cycle_with_error(context, f, scanned.error(), SuccessEnd::RescanFailed);
        if (ended) {
            log_warn(context.logger,
                     fmt::format("Worker {} failed to scan transcoded cache file: {}",
                                 context.workerId, scanned.error()));
        }
        return ended;
    }
    // An output the tool did not write skips the probe test; only the tool's own output must be
    // readable and hold a stream.
    if (const char* fault = written_by_tool ? unreadable_media(*scanned) : nullptr) {
        return end_cycle_with_error(
            context, f,
            fmt::format("Transcode command exited successfully but FFprobe {} its output file: {}",
                        fault, in_quotes(f.outputNodePath)),
            SuccessEnd::OutputUnusable);
    }
    // The cycle's result is good: the file it was made from is superseded.
    delete_superseded_input(context, f);
    // The rescanned output replaces f.lastCompletedCacheFile, so the version log below and
    // finish_job_success both see the new file.
    f.lastCompletedCacheFile = std::move(*scanned);
    log_plugin_cycle(context, f.job, f.cycle, "success", f.decision, f.lastCliCommand);
    report(context, f.job,
           "fileVersionLogJSONString:" +
               json_dump_compact(file_version_log(f.lastCliCommand,
                                                  f.decision.lastPluginDetails.id.value_or(""),
                                                  f.lastCompletedCacheFile)));
    // completedCycles counts good cycles within the job, e.g. the second one reports 2.
    f.completedCycles += 1;
    report(context, f.job, fmt::format("Transcodes during this job so far: {}", f.completedCycles));
    // Under the plugin stack NextCycle returns before finish_job_success, leaving the job open.
    if (f.usesPluginStack) return SuccessEnd::NextCycle;
    if (Status ended = finish_job_success(context, f.libraryFileRecord, f.job, f.librarySettings,
                                          f.lastCompletedCacheFile, f.decision.transcodeSettingsLog,
                                          f.completedCycles, f.sleep);
        !ended)
        return Error{ended.error()};
    return SuccessEnd::Ended;
}

Result<SuccessEnd> handle_worker_success(const WorkerJobContext& context,
                                         const HealthcheckSuccessFinish& f) {
    start_success(context, f.job, f.cycle);
    report(context, f.job, "Updating healthcheck stats");
    record_outcome(context, "hSuc");
    update_statistics(context.connection, context.nodeConfig,
                      json_get_string(f.libraryFileRecord, "DB"), "totalHealthCheckCount", 1.0);
    if (Status ended = end_item_processing_with_file(
            context.connection, context.nodeConfig, context.workerId, f.libraryFileRecord, f.job,
            "healthcheckSuccess", f.stagedLog, f.extraReportText, false);
        !ended)
        return Error{ended.error()};
    return SuccessEnd::Ended;
}

Status mark_job_error(const WorkerJobContext& context, const Json& original_library_file,
                      const Json& last_completed_cache_file, const Json& job,
                      bool skip_path_translation) {
    std::string status;
    Json last = last_completed_cache_file;
    // The worker type is matched by substring with transcode tested first; a type matching neither
    // returns success with nothing posted.
    if (context.workerType.find("transcode") != std::string::npos) {
        status = "transcodeError";
    } else if (context.workerType.find("healthcheck") != std::string::npos) {
        status = "healthcheckError";
        // A health check's end carries a last-cache object with blank _id, file, DB and
        // footprintId instead of the one given.
        last = Json::object();
        for (const char* key : {"_id", "file", "DB", "footprintId"})
            last[key] = "";
    } else {
        return {};
    }
    // The item id is the original library file's file field; verbosity follows the worker state at
    // the time of the call.
    return post_item_proc_end({.workerID = context.workerId,
                               .status = status,
                               .reason = "",
                               .itemId = json_get_string(original_library_file, "file"),
                               .lastCompletedCacheFile = std::move(last),
                               .stagedLog = "",
                               .job = job,
                               .extraReportText = std::nullopt,
                               .nodeID = context.nodeConfig.nodeID,
                               .connection = context.connection,
                               .config = context.nodeConfig,
                               .verbose = is_worker_verbose(context.workerState),
                               .skipPathTranslation = skip_path_translation});
}

// The entry pairs the decision's stack log and the last CLI command with the cycle number, node
// name and worker id.
Json plugin_cycle_log(const WorkerJobContext& context, uint32_t cycle, const std::string& outcome,
                      const TranscodeDecision& decision, const std::string& last_cli_command) {
    Json log = Json::object();
    log["nodeName"] = context.nodeConfig.nodeName;
    log["workerID"] = context.workerId;
    log["pluginCycle"] = cycle;
    log["outcome"] = outcome;
    log["workerLog"] = decision.transcodeSettingsLog;
    log["lastCliCommand"] = last_cli_command;
    return log;
}

void log_plugin_cycle(const WorkerJobContext& context, const Json& job, uint32_t cycle,
                      const std::string& outcome, const TranscodeDecision& decision,
                      const std::string& last_cli_command) {
    // The entry goes into the worker log as one compact JSON line after the
    // pluginCycleLogJSONString: marker.
    report(context, job,
           "pluginCycleLogJSONString:" + json_dump_compact(plugin_cycle_log(
                                             context, cycle, outcome, decision, last_cli_command)));
}

// sourceFile holds the whole record given, not only its path.
Json file_version_log(const std::string& last_cli_command, const std::string& last_plugin_id,
                      const Json& source_file) {
    Json log = Json::object();
    log["lastCliCommand"] = last_cli_command;
    log["lastPluginId"] = last_plugin_id;
    log["sourceFile"] = source_file;
    return log;
}

// The texts pass straight through; an empty list gives the fallback scan types of
// handle_worker_success.
IscanTypes read_file_caption_fields(const std::vector<std::string>& texts) {
    return scan_types_for_plugin_texts(texts);
}

}  // namespace vornu
