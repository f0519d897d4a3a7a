/*
 * Runs one transcode item on the worker's thread, from the raw task to its end on the server.
 * analyse_file splits the task, applies an automation flow id, translates the job's paths, reads
 * the plugin stack and scans the library file, then takes either the flow road or the classic
 * road. Job holds what both roads share: the task parts, both views of the work folder, the last
 * completed cache file, the library record, the scan cache and the prestarted runners. The classic
 * road runs cycles of pre-processing, scan, decision, command, safety check and tool run, and a
 * good run is handed to handle_worker_success, which either ends the item or feeds the new cache
 * file into the next cycle. Stop checks between the steps end the item as cancelled.
 */
#include "node/workers/classic/transcode_job.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/cache_file_name.h"
#include "core/json_access.h"
#include "core/logger.h"
#include "core/plugin_runner_bridge/runner_child.h"
#include "core/trim_unicode.h"
#include "node/plugins/runner.h"
#include "node/workers/classic/item_finish.h"
#include "node/workers/classic/plugin_stack.h"
#include "node/workers/classic/pre_process.h"
#include "node/workers/classic/transcode_command.h"
#include "node/workers/classic/transcode_settings.h"
#include "node/workers/flows/flow_job_entry.h"
#include "node/workers/flows/get_flow_plugins.h"
#include "node/workers/flows/worker_flow_helpers.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "node/workers/item_files/finish_deletions.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/item_files/job_prechecks.h"
#include "node/workers/item_files/received_file_steps.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/records/crud_trans_dbn.h"
#include "node/workers/records/file_record_helpers.h"
#include "node/workers/records/job_scan_cache.h"
#include "node/workers/records/log_worker_outcome.h"
#include "node/workers/state/append_worker_log_line.h"
#include "node/workers/state/worker_runtime_state.h"
#include "node/workers/tool_runs/cli_progress_handler.h"
#include "node/workers/tool_runs/read_frame_count.h"
#include "node/workers/tool_runs/subworker.h"

namespace vornu {
namespace {

bool is_blank(const std::string& text) {
    return trim_unicode_space(text).empty();
}

std::string in_quotes(const std::string& path) {
    return "\"" + path + "\"";
}

// "file", else "_id", of a record.
std::string record_path(const Json& record) {
    std::string path = json_get_string(record, "file");
    return path.empty() ? json_get_string(record, "_id") : path;
}

// True only for an object whose "pluginIDs" is a non-empty array; it decides whether runners are
// started ahead for the first plugin.
bool has_plugins(const Json& plugin_stack_settings) {
    if (!plugin_stack_settings.is_object()) return false;
    const auto list = plugin_stack_settings.find("pluginIDs");
    return list != plugin_stack_settings.end() && list->is_array() && !list->empty();
}

// What every part of the body shares.
struct Job {
    // The context must outlive the Job; analyse_file keeps its own copy in a local that does.
    const WorkerJobContext& context;
    const Json& task;
    NewTaskParts parts;
    std::string workDir;      // server view
    std::string workDirNode;  // node view
    // An empty object when the task gave none; after each good cycle it takes the record that
    // handle_worker_success left.
    Json lastCompletedCacheFile;
    // Holds the original library file until the scan, then the scanned record, so an end before
    // the scan still has a record.
    Json libraryFileRecord;
    // The source's scan stands for a later scan of it while it is unchanged.
    JobScanCache scanCache;
    // The runners of the plugin stack's next first plugin, started while
    // the steps before it run.
    ClassicRunnersAhead runnersAhead;

    void report(const std::string& text) const {
        append_worker_log_line(context.connection, context.workerId, parts.job, text);
    }
    std::string to_node(const std::string& path) const {
        return translate_job_path_to_node(context.nodeConfig, parts.librarySettings, path);
    }
    // Every end carries the current library record and last cache file, so ending the item after a
    // cycle refers to the newest cache file.
    Status end(const std::string& status, const std::string& reason,
               const std::string& staged_log) const {
        return end_item_processing(context.connection, context.nodeConfig, context.workerId,
                                   libraryFileRecord, parts.job, status, reason,
                                   lastCompletedCacheFile, staged_log);
    }
    // Returns a Status only when a kill or cancel request is pending; the item is then ended as
    // "transcodeCancelled" with the cancel reason as its staged log, and each caller returns it at
    // once. Returns none otherwise, and the caller goes on.
    std::optional<Status> stop_check() const {
        if (auto request = get_kill_request(context.workerState))
            return end("transcodeCancelled", "", cancel_reason_text(*request));
        return std::nullopt;
    }
};

// A failure of the flow is logged, written to the job report as "[-error-]", counted as a "tErr"
// outcome and ends the item as "transcodeError" with the message as its staged log.
Status flow_error_end(const Job& job, const std::string& message) {
    // A request the stop abandoned is no failure of the flow.
    if (auto stopped = job.stop_check()) return *stopped;
    log_error(job.context.logger, message);
    job.report("[-error-] " + message);
    spawn_log_worker_outcome(job.context.connection, job.context.nodeConfig, "tErr");
    return job.end("transcodeError", "", message);
}

// An item from staged reuses the flow already saved for it; an item from the queue fetches the
// flow's plugins and saves them under the staged document's id before anything runs. Each flow
// turn then runs with the same variables and scan cache until a turn fails or asks for no further
// turn.
Status run_flow_road(Job& job, const std::function<bool()>& is_stop_requested) {
    const WorkerJobContext& context = job.context;
    job.report("[Step W02] Loading flow");
    const bool from_staged = json_get_bool(job.task, "fromStaged");
    job.report(from_staged ? "Item from staged, using existing flow"
                           : "Item from queue, creating flow");
    if (!from_staged) {
        auto flow = get_flow_plugins(context.connection, context.nodeConfig, context.runtimePaths,
                                     job.parts.librarySettings, is_stop_requested);
        if (!flow) return flow_error_end(job, "Error: " + flow.error());
        // Only a failed request fails the save: the staged document may have a
        // field named "error" like any other.
        if (Status saved = save_flow_plugin_handler(context.connection, context.nodeConfig,
                                                    staged_document_id(job.parts.outObj), *flow);
            !saved)
            return flow_error_end(job, "Error: " + saved.error());
    }

    job.report("Creating workDir: " + in_quotes(job.workDirNode));
    // A work folder that cannot be made is only reported; the flow still runs, and its plugins
    // meet the failure themselves.
    if (Status made = ensure_cache_work_dir(job.workDirNode); !made) {
        const std::string message =
            "Error creating workDir: " + in_quotes(job.workDirNode) + ": " + made.error();
        log_error(context.logger, message);
        job.report("[-error-] " + message);
    }
    update_worker_status(context.workerState, {.workDir = job.workDirNode, .isFlowWorker = true});

    auto variables = read_library_variables(context.connection, context.nodeConfig,
                                            json_get_string(job.libraryFileRecord, "DB"));
    // A stop is checked before the variables result, so a read abandoned by a stop ends the item
    // as cancelled and not as an error.
    if (auto stopped = job.stop_check()) return *stopped;
    if (!variables) {
        const std::string message =
            "Unable to load flow user variables through server: " + variables.error();
        log_error(context.logger, message);
        job.report(message);
        spawn_log_worker_outcome(context.connection, context.nodeConfig, "tErr");
        return job.end("transcodeError", "", message);
    }

    FlowScanCache scan_cache;
    Result<FlowTurnOutcome> turn = FlowTurnOutcome{};
    // Turns are numbered from 1. The loop ends on the first failed turn or the first turn with
    // continue_flow false, and turn keeps that last result.
    for (uint32_t run = 1;; ++run) {
        turn = run_flow_plugins(context, job.task, job.parts.outObj, job.parts.librarySettings, run,
                                *variables, scan_cache);
        if (!turn || !turn->continue_flow) break;
    }
    // The folder is removed unless the task sets "dontCleanWorkerCacheFolder", and then only after
    // a failed turn or a last turn that asks for it; a failed turn is returned only after this
    // cleanup.
    if (!json_get_bool(job.task, "dontCleanWorkerCacheFolder") &&
        (!turn || turn->clean_cache_folder))
        remove_job_work_folder(job.workDirNode, context.logger);
    else
        job.report("Not cleaning worker cache folder");
    if (!turn) return Error{turn.error()};
    update_worker_status(context.workerState, {.status = std::string("Finished")});
    job.report("File processing complete");
    return {};
}

Status run_classic_road(Job& job, const std::function<bool()>& is_stop_requested,
                        const std::optional<IscanTypes>& scan_types,
                        const Json& plugin_stack_settings, bool uses_plugin_stack,
                        std::string input_path, std::string input_node_path,
                        const std::string& library_node_path) {
    const WorkerJobContext& context = job.context;
    const Json& job_record = job.parts.job;
    Json input_record = Json::object();
    {
        const Json& last = job.lastCompletedCacheFile;
        // A resumed item whose last completed cache file has a path continues from that cache
        // file; otherwise it starts from the library record.
        input_record = is_blank(record_path(last)) ? job.libraryFileRecord : last;
    }
    // Counts good cycles; the current cycle is one more, so the first cycle is 1.
    uint32_t completed_cycles = 0;
    bool input_already_scanned = false;
    std::optional<TranscodeDecision> previous_decision;
    std::vector<CycleOutput> earlier_outputs;
    const std::string library_cache_node =
        job.to_node(json_get_string(job.parts.librarySettings, "cache"));
    const std::string library_folder =
        library_folder_on_node(context.nodeConfig, job.parts.librarySettings);

    while (true) {
        const uint32_t cycle = completed_cycles + 1;
        if (auto stopped = job.stop_check()) return *stopped;

        // Pre-processing runs again in every cycle on the current input, which after the first
        // cycle is the previous cycle's cache file.
        auto pre = pre_process_file(context, {.job = job_record,
                                              .fileRecord = job.libraryFileRecord,
                                              .lastCompletedCacheFile = job.lastCompletedCacheFile,
                                              .serverPath = input_path,
                                              .sourcePath = input_node_path,
                                              .libraryNodePath = library_node_path,
                                              .libraryFolder = library_folder,
                                              .cachePath = job.workDirNode,
                                              .cycle = cycle,
                                              .isHealthCheck = false});
        if (!pre) return Error{pre.error()};
        // When proceed is false the item has already been ended on the server, so the job returns
        // success without running anything more.
        if (!pre->proceed) return {};

        report_plugins_step(context, job_record, cycle);
        Json file_record;
        // After a good cycle the cache file's record from handle_worker_success serves as its
        // scan; only its id and path are set to the new node input.
        if (input_already_scanned) {
            job.report("New cache file has already been scanned, no need to scan again");
            file_record = with_file_id_and_path(input_record, input_node_path);
        } else {
            file_record = scan_source_before_transcode(context, job.task, job_record, input_record,
                                                       input_node_path, scan_types, &job.scanCache);
            // A scan can take long, so a stop that arrives during it ends the item before the
            // decision starts.
            if (auto stopped = job.stop_check()) return *stopped;
        }
        check_file_frame_count(context, job_record, read_frame_count(file_record));

        const std::string container = container_from_path(input_path);
        // The cache file is named in the server view of the work folder and keeps the input's
        // container; resolve_output_paths later swaps the container for the decided one.
        const std::string cache_file = make_cache_file_name(input_path, job.workDir, container);
        job.report("Transcode task, determining transcode settings");
        TranscodeDecisionContext decision_context;
        decision_context.workerType = context.workerType;
        decision_context.gpuSelect = task_gpu_select(job.task);
        // The pointers refer to locals that outlive the decision call, which keeps none of them.
        decision_context.fileRecord = &file_record;
        decision_context.librarySettings = &plugin_stack_settings;
        decision_context.originalLibraryFile = &job.libraryFileRecord;
        decision_context.job = &job_record;
        decision_context.cacheFilePath = cache_file;
        decision_context.cancelled = is_stop_requested;
        const JobReportWriter job_log =
            job_report_writer(context.connection, context.workerId, job_record);
        decision_context.jobLog = [job_log](const std::string& line) { job_log(line); };
        decision_context.pluginCycle = cycle;
        decision_context.allowGpuDoCpu = json_get_bool(job.task, "allowGpuDoCpu");
        decision_context.runnersAhead = &job.runnersAhead;
        const TranscodeDecision decision = determine_transcode_settings(
            context.nodeConfig, context.runtimePaths, decision_context);

        if (auto stopped = job.stop_check()) return *stopped;
        // If the settings cannot be dumped, "{}" is reported instead and the job goes on.
        std::string settings_text = "{}";
        try {
            settings_text = decision.settingsJson.dump(2);
        } catch (...) {
        }
        job.report("Worker config: " + settings_text);
        job.report("Worker log: " + decision.transcodeSettingsLog);
        if (decision.error) {
            job.report("Worker config [-error-]:");
            return job.end("transcodeError", "", decision.transcodeSettingsLog);
        }
        if (!decision.processFile) {
            // "notRequired" after at least one good cycle means the plugins see the cache file as
            // done, so the item finishes with that file: a second cycle deciding "notRequired"
            // after one completed cycle finishes successfully, while the same decision in the
            // first cycle ends the item as "wontProcess".
            if (decision.reason == "notRequired" && completed_cycles > 0) {
                return finish_job_success(context, job.libraryFileRecord, job_record,
                                          job.parts.librarySettings, job.lastCompletedCacheFile,
                                          decision.transcodeSettingsLog, completed_cycles,
                                          context.pause);
            }
            // The "tNq" outcome is counted only when the node's config asks for it.
            if (decision.reason == "notRequired" && context.logWorkerVerdictTranscodeNotRequired)
                spawn_log_worker_outcome(context.connection, context.nodeConfig, "tNq");
            job.report(fmt::format("[Step W03.1] [C{}] Won't process: {}", cycle, decision.reason));
            return job.end("wontProcess", decision.reason, decision.transcodeSettingsLog);
        }
        job.report("Worker will process");

        const OutputPaths output = resolve_output_paths(decision, cache_file, context.nodeConfig,
                                                        job.parts.librarySettings);
        prepare_command(context, job_record, cycle, job.workDirNode, output.nodePath);
        auto command = build_transcode_command(decision, input_node_path, output.nodePath,
                                               context.nodeConfig, context.runtimePaths);
        if (!command) return Error{command.error()};
        create_transcode_args(context, {.job = job_record,
                                        .cacheFileStem = job.workDirNode,
                                        .cacheFilePath = output.nodePath,
                                        .cliArgs = command->args,
                                        .sourceFileSize = pre->sourceSizeGb,
                                        .cycle = cycle});
        // The check runs after the command is built and its arguments are sent, and before the
        // tool starts, so a repeated decision never runs the tool.
        if (Status safe = run_safety_check(previous_decision, decision); !safe) {
            job.report("Safety check [-error-]:" + safe.error());
            return job.end("transcodeError", "", safe.error());
        }
        job.report("Safety check complete, all good");
        // Stored only once the check has passed, so the next cycle compares against the decision
        // that actually ran.
        previous_decision = decision;

        const std::string last_cli_command =
            launch_subworker(context, {.percentage = 0.0,
                                       .workerLog = decision.transcodeSettingsLog,
                                       .job = job_record,
                                       .command = *command,
                                       .cycle = static_cast<int>(cycle)});
        const CliProgressHandles progress =
            make_cli_progress_handler(context, job_record, job.task, *command, file_record);
        // What stood at the output path before the tool started is never the
        // run's own output.
        const OutputDeletionGuard guard{.inputPath = input_node_path,
                                        .libraryPath = library_node_path,
                                        .preexistingOutput = file_identity(output.nodePath)};
        // Taken before the tool runs so the success handling can tell whether the tool changed the
        // file at the output path.
        const std::optional<FileStamp> output_stamp = file_stamp(output.nodePath);
        const Result<CliRunOutcome> run =
            run_cli_command(*command, context.workerState, progress.callback);
        const SubworkerOutcome outcome = transcode_outcome_from_subworker(
            context, job_record, run, json_get_bool(job.task, "logFullCliOutput"), output.nodePath);

        // Any kind other than "transcodeSuccess" hands the item to finish_item_with_error, which
        // uses the guard so that a file found at the output path before the run is not taken for
        // the run's output.
        if (outcome.kind != "transcodeSuccess") {
            log_warn(context.logger,
                     fmt::format("Worker {} transcode failed for {}: {}", context.workerId,
                                 input_node_path, outcome.message));
            job.report("Node transcode result: " + outcome.kind);
            return finish_item_with_error(context,
                                          {.job = job_record,
                                           .libraryFileRecord = job.libraryFileRecord,
                                           .lastCompletedCacheFile = job.lastCompletedCacheFile,
                                           .inputPath = input_node_path,
                                           .outputPath = output.nodePath,
                                           .kind = outcome.kind,
                                           .message = outcome.message,
                                           .lastCliCommand = last_cli_command,
                                           .decision = decision,
                                           .extraReportText = std::nullopt,
                                           .cycle = cycle,
                                           .isHealthCheck = false,
                                           .deletionGuard = guard,
                                           .sleep = context.pause});
        }

        log_info(context.logger, fmt::format("Worker {} completed transcode for {}",
                                             context.workerId, input_node_path));
        // With a plugin stack a good run is followed by the next cycle's plugins.
        if (uses_plugin_stack && has_plugins(plugin_stack_settings))
            job.runnersAhead = start_classic_runners_ahead(context.runtimePaths);
        TranscodeSuccessFinish success{.usesPluginStack = uses_plugin_stack,
                                       .cycle = cycle,
                                       .task = job.task,
                                       .job = job_record,
                                       .libraryFileRecord = job.libraryFileRecord,
                                       .librarySettings = job.parts.librarySettings,
                                       .inputNodePath = input_node_path,
                                       .libraryNodePath = library_node_path,
                                       .outputServerPath = output.serverPath,
                                       .outputNodePath = output.nodePath,
                                       .preexistingOutput = guard.preexistingOutput,
                                       .outputStampBeforeTool = output_stamp,
                                       .scanTypes = scan_types,
                                       .decision = decision,
                                       .lastCliCommand = last_cli_command,
                                       .lastCompletedCacheFile = job.lastCompletedCacheFile,
                                       .completedCycles = completed_cycles,
                                       .earlierOutputs = earlier_outputs,
                                       .workFolder = job.workDirNode,
                                       .libraryCacheFolder = library_cache_node,
                                       .libraryFolder = library_folder,
                                       .sleep = context.pause};
        // The handler updates the last cache file and cycle count in success even when it fails,
        // so both are copied back before its result is checked.
        auto ended = handle_worker_success(context, success);
        job.lastCompletedCacheFile = success.lastCompletedCacheFile;
        completed_cycles = success.completedCycles;
        if (!ended) return Error{ended.error()};
        // Only NextCycle loops; every other end, success or item already ended, returns.
        if (*ended != SuccessEnd::NextCycle) return {};

        // A file the tool found at its output path stays the user's in
        // every later cycle.
        earlier_outputs.push_back({output.nodePath, guard.preexistingOutput});
        // The next cycle's input is the cache file just accepted, translated to the node, and its
        // record counts as already scanned.
        input_record = job.lastCompletedCacheFile;
        input_path = record_path(input_record);
        input_node_path = job.to_node(input_path);
        input_already_scanned = true;
    }
}

}  // namespace

// An original library file with "automation.flowId" of "  f1 " turns the library settings into a
// flow job with "flowId" "f1" and "decisionMaker.settingsFlows" true. A missing, non-string or
// blank id leaves the settings untouched. Settings or a decisionMaker that is not an object is
// replaced by an empty object first.
void apply_automation_flow(const Json& original_library_file, Json& library_settings) {
    static const Json::json_pointer pointer("/automation/flowId");
    if (!original_library_file.is_object() || !original_library_file.contains(pointer)) return;
    const Json& value = original_library_file.at(pointer);
    if (!value.is_string()) return;
    const std::string flow_id = trimmed_unicode(value.get<std::string>());
    if (flow_id.empty()) return;
    if (!library_settings.is_object()) library_settings = Json::object();
    Json& decision_maker = library_settings["decisionMaker"];
    if (!decision_maker.is_object()) decision_maker = Json::object();
    decision_maker["settingsFlows"] = true;
    library_settings["flowId"] = flow_id;
}

// Takes the first non-empty of the original library file's "_id", its "file", the job's "file" and
// outObj's own "_id", in that order; the result is empty when all four are.
std::string staged_document_id(const Json& out_obj) {
    const Json empty = Json::object();
    const auto member = [&](const char* key) -> const Json& {
        if (!out_obj.is_object()) return empty;
        const auto it = out_obj.find(key);
        return it == out_obj.end() ? empty : *it;
    };
    for (std::string id :
         {json_get_string(member("originalLibraryFile"), "_id"),
          json_get_string(member("originalLibraryFile"), "file"),
          json_get_string(member("job"), "file"), json_get_string(out_obj, "_id")}) {
        if (!id.empty()) return id;
    }
    return "";
}

// A task without "gpuSelect", or with an empty one, gets "-".
std::string task_gpu_select(const Json& task) {
    const std::string gpu = json_get_string(task, "gpuSelect");
    return gpu.empty() ? std::string("-") : gpu;
}

// The automation flow is applied before anything reads the library settings, so the flow test and
// the plugin stack both see it. The order is: translate the job's objects, fetch the plugin stack,
// check for a stop, scan the library file, announce the source, check for a stop again, then run
// one road.
Status analyse_file(const WorkerJobContext& worker, const Json& task) {
    const WorkerJobContext context = item_job_context(worker);
    auto parts = split_new_task_args(task);
    if (!parts) return Error{parts.error()};
    apply_automation_flow(parts->originalLibraryFile, parts->librarySettings);

    Job job{.context = context, .task = task, .parts = std::move(*parts)};
    Json& out_obj = job.parts.outObj;
    const Json& library_settings = job.parts.librarySettings;
    const Json& job_record = job.parts.job;
    job.workDir = json_get_string(out_obj, "workDir");
    job.workDirNode = job.to_node(job.workDir);
    job.lastCompletedCacheFile = out_obj.is_object() && out_obj.contains("lastCompletedCacheFile")
                                     ? out_obj["lastCompletedCacheFile"]
                                     : Json::object();
    // The record a stop before the scan ends the item with.
    job.libraryFileRecord = job.parts.originalLibraryFile;
    static const Json::json_pointer plugin_flag("/decisionMaker/settingsPlugin");
    // Only a literal boolean true counts; a string "true" or any other value leaves the plugin
    // stack unused.
    const bool uses_plugin_stack = library_settings.is_object() &&
                                   library_settings.contains(plugin_flag) &&
                                   library_settings.at(plugin_flag).is_boolean() &&
                                   library_settings.at(plugin_flag).get<bool>();

    read_worker_job_config(context, task, out_obj, job_record);
    // When translation fails the job is marked as an error, with the last completed cache file or
    // null when the task has none.
    if (!translate_job_objects_to_node(context.connection, context.nodeConfig, context.workerId,
                                       out_obj, library_settings)) {
        const Json last = out_obj.is_object() && out_obj.contains("lastCompletedCacheFile")
                              ? out_obj["lastCompletedCacheFile"]
                              : Json(nullptr);
        return mark_job_error(context, job.parts.originalLibraryFile, last, job_record, true);
    }
    report_library_settings(context, library_settings, job_record);
    if (uses_plugin_stack) job.report("Fetching plugin data from server");
    const std::optional<PluginStack> stack = get_plugin_stack(
        context.connection, context.nodeConfig, library_settings, context.workerType);
    // A stop abandons the plugin reads: nothing is started or scanned for them.
    if (auto stopped = job.stop_check()) return *stopped;
    // Without a stack, the decision sees the plain library settings and scan_types stays empty.
    const Json plugin_stack_settings = stack ? stack->librarySettings : library_settings;
    const std::optional<IscanTypes> scan_types =
        stack ? std::optional<IscanTypes>(stack->scanTypes) : std::nullopt;
    // The first plugin's details are read once the source is scanned.
    if (stack && has_plugins(stack->librarySettings) && !is_flow_job(out_obj, library_settings))
        job.runnersAhead = start_classic_runners_ahead(context.runtimePaths);

    job.libraryFileRecord = scan_library_file(context, false, task, library_settings, job_record,
                                              job.parts.originalLibraryFile, &job.scanCache);
    // The scanned record replaces the original in outObj, so later steps that read outObj see the
    // scanned file.
    if (out_obj.is_object()) out_obj["originalLibraryFile"] = job.libraryFileRecord;
    job.report("fileVersionOriginalLogJSONString:" +
               json_dump_compact(file_version_log("", "", job.libraryFileRecord)));

    const Json& last = job.lastCompletedCacheFile;
    // The same choice of input as the classic road makes: the last cache file when it has a path,
    // else the scanned library file.
    const std::string input_path =
        is_blank(record_path(last)) ? record_path(job.libraryFileRecord) : record_path(last);
    const std::string input_node_path = job.to_node(input_path);
    const std::string library_node_path = job.to_node(record_path(job.libraryFileRecord));
    announce_source_file(context, job_record, input_node_path, job.workDirNode);

    if (auto stopped = job.stop_check()) return *stopped;
    const std::function<bool()> is_stop_requested = stop_requested_check(context.workerState);
    // The flow road takes precedence; the classic road runs only when is_flow_job is false.
    if (is_flow_job(out_obj, library_settings)) return run_flow_road(job, is_stop_requested);
    return run_classic_road(job, is_stop_requested, scan_types, plugin_stack_settings,
                            uses_plugin_stack, input_path, input_node_path, library_node_path);
}

}  // namespace vornu
