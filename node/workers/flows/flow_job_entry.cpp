/*
 * Runs one turn of a transcode item's flow and classifies the item as a flow item. Each turn
 * builds a Turn that holds the job, library file, staged id, path translators and the growing flow
 * log; every ending of the turn goes through its end, stop_end, fail or record helpers. The turn
 * reloads the stored handler, picks the plugin after the last successful one, makes sure its input
 * is present, scans it, runs the plugin and records the run back into the handler. A pending kill
 * or cancel is checked before most failure endings, so a stop is reported as a cancel rather than
 * an error.
 */
#include "node/workers/flows/flow_job_entry.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/fd_write.h"
#include "core/file_scanner/file_scanner_utils.h"
#include "core/fs_utils.h"
#include "core/json_access.h"
#include "core/plugin_inputs.h"
#include "core/tool_paths.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"
#include "node/plugins/runner.h"
#include "node/workers/flows/flow_completion.h"
#include "node/workers/flows/flow_disabled_plugins.h"
#include "node/workers/flows/flow_error_path.h"
#include "node/workers/flows/flow_plugin_file.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/run_flow_plugin.h"
#include "node/workers/flows/flow_run_context.h"
#include "node/workers/flows/flow_worker_status.h"
#include "node/workers/flows/get_flow_plugins.h"
#include "node/workers/flows/unmapped_flow_checks.h"
#include "node/workers/flows/worker_flow_helpers.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/item_files/job_prechecks.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/crud_trans_dbn.h"
#include "node/workers/records/file_record_helpers.h"

namespace vornu {
namespace {

// Run saved: the caller goes on to the next turn and keeps the cache folder.
constexpr FlowTurnOutcome kRecorded{.continue_flow = true, .clean_cache_folder = false};
// Item ended for good: no further turn, and the cache folder is cleaned.
constexpr FlowTurnOutcome kEnded{.continue_flow = false, .clean_cache_folder = true};
// The flow stops but the cache folder is kept: cancels, and requeue or review endings.
constexpr FlowTurnOutcome kHandedBack{.continue_flow = false, .clean_cache_folder = false};

// Returns the member exactly as stored, even when it is null or not an object; only a missing key
// or a non-object `object` yields an empty object.
Json member_or_empty_object(const Json& object, const char* key) {
    if (object.is_object()) {
        const auto it = object.find(key);
        if (it != object.end()) return *it;
    }
    return Json::object();
}

// Wraps read_whole_file so that an unreadable plugin script becomes an error that names the path,
// which fail then writes to the flow log.
Result<std::string> read_text_file(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return make_error(fmt::format("Unable to read flow plugin file {}", path));
    return text;
}

// What one turn derives at its start and carries to its endings.
struct Turn {
    // Borrowed, so the Turn must not outlive the call of run_flow_plugins that builds it.
    const WorkerJobContext& context;
    const Json& item;
    Json job;
    Json libraryFile;
    std::string fileId;
    std::vector<IpathTranslators> translators;
    bool automation = false;
    // The flow log of this turn; line appends to it, and it is handed to the item end and to
    // completion as the staged log.
    std::string log;
    // Empty object when the item has none, unlike item_cache_file, which gives null.
    Json lastCompletedCacheFile;

    void line(const std::string& text) { append_flow_log_line(context, job, log, text); }

    // Maps a server path to this node with the job's translators, not the bare node
    // configuration's.
    std::string to_node(const std::string& path) const {
        return translate_path_server_to_node(path, translators);
    }

    // The item's own lastCompletedCacheFile, or null when it has none.
    Json item_cache_file() const {
        if (item.is_object() && item.contains("lastCompletedCacheFile"))
            return item["lastCompletedCacheFile"];
        return nullptr;
    }

    // Ends the item with `status` and an empty string argument, and passes the chosen outcome
    // through only when the end succeeded; a failed end becomes the turn's error.
    Result<FlowTurnOutcome> end(const std::string& status, const Json& cache_file,
                                const std::string& staged_log, FlowTurnOutcome outcome) const {
        if (Status ended =
                end_item_processing(context.connection, context.nodeConfig, context.workerId,
                                    libraryFile, job, status, "", cache_file, staged_log);
            !ended)
            return Error{ended.error()};
        return outcome;
    }

    // A kill or cancel pending for the worker ends the item cancelled and
    // hands the flow back; a request it abandoned is no failure of the flow.
    std::optional<Result<FlowTurnOutcome>> stop_end() const {
        // The cancel reason text, not the flow log, becomes the staged log of a cancelled item.
        if (auto request = get_kill_request(context.workerState))
            return end("transcodeCancelled", lastCompletedCacheFile, cancel_reason_text(*request),
                       kHandedBack);
        return std::nullopt;
    }

    // "[-error-]" and the text, "tErr" unless automation, "transcodeError".
    Result<FlowTurnOutcome> fail(const std::string& text, const Json& cache_file) {
        // The marker line goes first so that the log shows where the error text starts.
        line("[-error-]");
        line(text);
        // The item always ends as failed here, so the turn returns kEnded; only a failure of that
        // end itself becomes an error.
        if (Status ended = fail_flow_item(context, libraryFile, job, cache_file, log, automation);
            !ended)
            return Error{ended.error()};
        return kEnded;
    }
    Result<FlowTurnOutcome> fail(const std::string& text) {
        return fail(text, lastCompletedCacheFile);
    }

    Result<FlowTurnOutcome> record(Json& handler, const std::string& plugin_id, Json run) const {
        // The run is appended to the in-memory handler before saving, so the caller's handler
        // holds it even when the save fails.
        append_flow_run(handler, plugin_id, std::move(run));
        if (Status saved =
                save_flow_plugin_handler(context.connection, context.nodeConfig, fileId, handler);
            !saved) {
            // A save that failed while a stop was pending ends the item cancelled instead of
            // reporting the save error.
            if (auto stopped = stop_end()) return *stopped;
            return Error{saved.error()};
        }
        return kRecorded;
    }
};

// Section A: the stored flow state, or the text of why it could not be read.
Result<Json> load_flow_state(const Turn& turn, const Sleeper& sleep) {
    // Reads at most FLOW_STATE_READS times and pauses only between reads: with 20 reads and a
    // one-second pause a state that never becomes two lists costs 19 seconds before the error.
    for (int attempt = 1; attempt <= FLOW_STATE_READS; ++attempt) {
        // Only a failed request ends the loading: a stored document may
        // have a field named "error" like any other.
        const Result<Json> read =
            crud_trans_dbn_checked(turn.context.connection, turn.context.nodeConfig, "StagedJSONDB",
                                   "getById", turn.fileId, Json::object());
        // A failed request returns at once without a retry; only a readable but malformed state is
        // read again.
        if (!read) return Error{read.error()};
        const Json& reply = *read;
        // A record without "flowPluginHandler" falls back to default_flow_plugin_handler, which
        // must itself pass the check below or every attempt fails.
        Json handler = reply.is_object() && reply.contains("flowPluginHandler")
                           ? reply["flowPluginHandler"]
                           : default_flow_plugin_handler();
        if (handler.is_object() && handler.contains("flowPluginStates") &&
            handler["flowPluginStates"].is_array() && handler.contains("flowEdges") &&
            handler["flowEdges"].is_array())
            return handler;
        if (attempt < FLOW_STATE_READS) sleep(FLOW_STATE_READ_PAUSE);
    }
    return make_error(fmt::format("Failed to load flow plugin handler for file {}", turn.fileId));
}

// The staged record id: the library file's "_id", else its "file", else the job's "file"; an empty
// string when all three are empty.
std::string file_id_of(const Json& library_file, const Json& job) {
    std::string id = json_get_string(library_file, "_id");
    if (id.empty()) id = json_get_string(library_file, "file");
    if (id.empty()) id = json_get_string(job, "file");
    return id;
}

}  // namespace

// A "workerGenus" that is present but not exactly the string "flow" does not decide; the library
// setting is consulted, and a non-boolean setting counts as false.
bool is_flow_job(const Json& out_obj, const Json& library_settings) {
    if (out_obj.is_object()) {
        const auto genus = out_obj.find("workerGenus");
        if (genus != out_obj.end() && genus->is_string() && genus->get<std::string>() == "flow")
            return true;
    }
    static const Json::json_pointer pointer("/decisionMaker/settingsFlows");
    if (library_settings.is_object() && library_settings.contains(pointer)) {
        const Json& value = library_settings.at(pointer);
        if (value.is_boolean()) return value.get<bool>();
    }
    return false;
}

Result<FlowTurnOutcome> run_flow_plugins(const WorkerJobContext& context, const Json& task,
                                         Json& item, const Json& library_settings, uint64_t number,
                                         const Json& user_variables, FlowScanCache& scan_cache,
                                         const Sleeper& sleep) {
    const NodeConfig& config = context.nodeConfig;
    Turn turn{.context = context,
              .item = item,
              .job = member_or_empty_object(item, "job"),
              .libraryFile = member_or_empty_object(item, "originalLibraryFile")};
    turn.fileId = file_id_of(turn.libraryFile, turn.job);
    turn.translators = job_path_translators(config, library_settings);
    // Plugins see the job's translators as the configuration's.
    NodeConfig plugin_config_source = config;
    plugin_config_source.pathTranslators = turn.translators;
    const Json plugin_config = build_plugin_config_object(
        plugin_config_source, context.connection.url, context.connection.apiKey);
    const Json library_file_on_node =
        translate_json_paths_for_job(turn.libraryFile, "serverToNode", config, library_settings);
    const Json settings_on_node =
        translate_json_paths_for_job(library_settings, "serverToNode", config, library_settings);
    const std::string work_dir = json_get_string(item, "workDir");
    const std::string work_dir_on_node = turn.to_node(work_dir);
    // Automation is judged from the library file's "_id" alone; an automation item never gets the
    // "tErr" report in fail.
    turn.automation = is_automation_dummy_file(json_get_string(turn.libraryFile, "_id"));
    turn.lastCompletedCacheFile = member_or_empty_object(item, "lastCompletedCacheFile");

    // A. The flow state.
    auto loaded = load_flow_state(turn, sleep);
    // A pending stop is checked first, so a request abandoned by a kill is not reported as a
    // missing flow state.
    if (!loaded) {
        if (auto stopped = turn.stop_end()) return *stopped;
        // Here the item's own cache file is passed, which is null when the item has none.
        return turn.fail(loaded.error(), turn.item_cache_file());
    }
    Json handler = std::move(*loaded);
    // References into `handler`, which record later changes when it appends the run.
    const Json& states = handler["flowPluginStates"];
    const Json& edges = handler["flowEdges"];
    // A flow with no plugins or no edges ends as an error; the flowId from the settings is shown
    // as the text "undefined" when absent.
    if (states.empty() || edges.empty()) {
        turn.line(fmt::format(
            "No plugins or edges for library selected flowId:{}. You can see the "
            "flowId in the URL bar when browsing flows",
            value_to_js_string(library_settings.is_object() && library_settings.contains("flowId")
                                   ? library_settings["flowId"]
                                   : Json("undefined"))));
        return turn.end("transcodeError", turn.item_cache_file(), turn.log, kEnded);
    }

    // B. One turn.
    std::string gpu_select = json_get_string(task, "gpuSelect");
    // "-" stands for no GPU choice in the task.
    if (gpu_select.empty()) gpu_select = "-";
    const std::string node_tags = json_get_string(task, "nodeTags");
    const bool log_full_cli_output = json_get_bool(task, "logFullCliOutput");
    const std::string ffmpeg = resolve_ffmpeg_path(config.ffmpegPath, context.runtimePaths);
    const std::string handbrake =
        resolve_handbrake_path(config.handbrakePath, context.runtimePaths);
    const std::string mkvpropedit =
        resolve_mkvpropedit_path(config.mkvpropeditPath, context.runtimePaths);

    {
        const auto size = json_get_f64(turn.libraryFile, "file_size");
        WorkerStatusUpdate update;
        update.status = "Processing";
        // file_size divided by 1024, so 2048 shows as 2; 0 when the field is missing.
        update.originalfileSizeInGbytes = Json(size ? *size / 1024 : 0);
        update_worker_status(context.workerState, update);
    }
    // The last stop check before the next plugin is chosen; after it, stops are looked at only on
    // failure paths.
    if (auto stopped = turn.stop_end()) return *stopped;

    const auto last_state = last_successful_flow_plugin_state(states);
    if (!last_state) {
        turn.line("No last succesfful plugin");
        // Unlike other endings, the staged log is this fixed text rather than the flow log.
        return turn.end("transcodeError", turn.lastCompletedCacheFile, "No last succesfful plugin",
                        kEnded);
    }
    const Json last = *last_state;
    const std::optional<Json> latest_run = latest_flow_run(last);
    const std::string last_id = json_get_string(last, "id");
    const auto next_state = find_next_flow_plugin_state(last, states, edges);
    // Without a next plugin the turn completes the job; the log line only distinguishes whether
    // the newest run's variables carry "flowFailed".
    if (!next_state) {
        const bool failed =
            latest_run && latest_run->is_object() &&
            json_get_bool(member_or_empty_object(*latest_run, "variables"), "flowFailed");
        turn.line(failed ? "No next plugin and flowFailed activated by either \"On Flow Error\" "
                           "plugin or plugin error edge"
                         : "No next plugin");
        FlowCompletionInput input;
        input.originalLibraryFile = turn.libraryFile;
        input.job = turn.job;
        input.librarySettings = library_settings;
        input.taskArguments = task;
        input.mkvpropeditPath = mkvpropedit;
        input.workDir = work_dir;
        input.workDirOnNode = work_dir_on_node;
        input.lastCompletedCacheFile = turn.lastCompletedCacheFile;
        input.flowLog = turn.log;
        input.lastPluginState = last;
        input.lastRun = latest_run;
        // Completion does its own item ending, so success is kEnded and only its errors come back.
        if (Status done = finish_flow_job(context, input, sleep); !done) return Error{done.error()};
        return kEnded;
    }
    const Json next = *next_state;
    const std::string next_id = json_get_string(next, "id");

    turn.line(fmt::format("Found next plugin: {} {}", next_id, json_get_string(next, "name")));
    turn.line(flow_plugin_step_line(next, number));

    // The file the next plugin works on, derived from the plugin, the newest run and the library
    // file; runs record this server-side path, while plugins get the node path.
    const std::string input_file = flow_plugin_input_file(next, latest_run, turn.libraryFile);
    const std::string input_on_node = turn.to_node(input_file);
    const std::string library_file_path = [&] {
        std::string path = json_get_string(turn.libraryFile, "_id");
        return path.empty() ? json_get_string(turn.libraryFile, "file") : path;
    }();
    const std::string library_on_node = turn.to_node(library_file_path);
    // Variables flow from the newest run; the first plugin starts with an object holding only
    // "automation" from the library file.
    Json variables =
        latest_run && latest_run->is_object() && latest_run->contains("variables")
            ? (*latest_run)["variables"]
            : Json{{"automation", member_or_empty_object(turn.libraryFile, "automation")}};

    // C. The script: the file read for the scan types is the one the runner loads.
    auto plugin_file = resolve_flow_run_plugin_file(plugins_dir(context.runtimePaths), next);
    // A plugin whose script cannot be found or read ends the item as failed before anything is
    // downloaded or scanned.
    if (!plugin_file) return turn.fail(plugin_file.error());
    const std::string plugin_path = path_text(*plugin_file);
    auto script = read_text_file(plugin_path);
    if (!script) return turn.fail(script.error());
    const IscanTypes scan_types = scan_types_for_plugin_texts({*script});

    turn.line("Scanning original library file");
    turn.line(scan_types_text(scan_types));

    // When file checks are skipped the reason is logged and no download or access check happens.
    if (auto reason = skip_file_checks_reason(config, next, last, latest_run)) {
        turn.line(*reason);
    } else {
        const WorkerStateHandle handle = context.workerState;
        Status checked = ensure_local_job_file(
            {.connection = context.connection,
             .nodeConfig = config,
             .logger = context.logger,
             .localPath = input_on_node,
             .originalPath = library_on_node,
             .libraryFolder = library_folder_on_node(config, library_settings),
             .nodeID = config.nodeID,
             .workerId = context.workerId,
             .job = turn.job,
             .serverPath = input_file,
             .progressSink =
                 [handle](const Json& update) { apply_worker_update_json(handle, update); },
             .sleep = sleep,
             .stopRequested = stop_requested_check(handle)});
        // Only a failed ensure looks for a kill request; a successful ensure goes on even if a
        // stop arrived meanwhile.
        if (const auto stop = checked ? std::nullopt : get_kill_request(handle))
            return turn.end("transcodeCancelled", turn.lastCompletedCacheFile,
                            cancel_reason_text(*stop), kHandedBack);
        // The access check runs only after a successful ensure, and its error replaces the ensure
        // result so the next step sees a single status.
        if (checked) {
            if (auto access = check_source_file_access(input_on_node, "flow"); !access)
                checked = Error{access.error()};
        }
        // skip_missing_deleted_source gets the check result with the log; the turn fails only when
        // it returns an error.
        if (Status kept =
                skip_missing_deleted_source(last, context, turn.job, turn.log, input_file, checked);
            !kept)
            return turn.fail(kept.error());
    }

    {
        WorkerStatusUpdate update;
        update.status = "Scanning";
        // Bytes over 2^30: a 3221225472-byte input shows as 3.0, and a missing file as 0.
        update.sourcefileSizeInGbytes =
            Json(static_cast<double>(file_size_or_zero(input_on_node)) / 1073741824.0);
        update_worker_status(context.workerState, update);
    }
    turn.line("Loading source file: \"" + input_file + "\"");
    turn.line("Scanning source file: \"" + input_file + "\"");
    turn.line("Scan types: " + scan_types_text(scan_types));

    FlowScanInput scan_input;
    scan_input.inputFile = input_file;
    scan_input.nodePath = input_on_node;
    scan_input.mkvpropeditPath = mkvpropedit;
    scan_input.turn = number;
    scan_input.libraryFile = turn.libraryFile;
    scan_input.job = turn.job;
    scan_input.librarySettings = library_settings;
    scan_input.taskArgs = task;
    scan_input.scanTypes = scan_types;
    // The scan cache belongs to the caller, so scans made in earlier turns of the job are
    // available here.
    auto scanned = scan_flow_source_file(context, scan_input, scan_cache, turn.log);
    if (!scanned) {
        // As elsewhere, a pending stop turns a scan failure into a cancel.
        if (auto stopped = turn.stop_end()) return *stopped;
        return turn.fail(scanned.error());
    }
    const Json input_file_obj = with_file_id_and_path(*scanned, input_on_node);

    // Plugins always get an object as the last successful run, empty on the first plugin.
    const Json last_run_for_context = latest_run ? *latest_run : Json::object();
    const Json inputs = read_plugin_inputs(next);
    turn.line("Loaded plugin inputs: " + plugin_inputs_text(inputs).value_or("{}"));

    FlowRunContextValues values;
    values.inputFileObj = input_file_obj;
    values.librarySettings = settings_on_node;
    values.inputs = inputs;
    values.userVariables = user_variables;
    values.workDir = work_dir_on_node;
    values.handbrakePath = handbrake;
    values.ffmpegPath = ffmpeg;
    values.mkvpropeditPath = mkvpropedit;
    values.originalLibraryFile = library_file_on_node;
    values.nodeHardwareType = gpu_select;
    values.nodeTags = node_tags;
    values.workerType = context.workerType;
    values.config = plugin_config;
    values.job = turn.job;
    values.isAutomation = turn.automation;
    values.variables = variables;
    values.thisPlugin = next;
    values.lastSuccesfulPlugin = last;
    values.lastSuccessfulRun = last_run_for_context;
    values.logFullCliOutput = log_full_cli_output;
    const Json run_context = build_flow_run_context(values);

    // The start status goes out for disabled plugins too, with the tail of the log so far.
    const bool enabled = is_flow_plugin_enabled(next);
    update_worker_status(
        context.workerState,
        flow_plugin_start_status(next, input_on_node, live_log_tail(turn.log), enabled));

    if (!enabled) {
        // Skipping a disabled plugin could loop forever when disabled plugins form a cycle, so
        // that case fails the item instead.
        if (auto cycle = disabled_flow_cycle(next, states, edges))
            return turn.fail(disabled_flow_cycle_text(*cycle));
        turn.line("Plugin is disabled, skipping and going to ouput 1");
        // A skipped plugin is recorded as a run to output 1 with its input as output and the
        // variables unchanged.
        return turn.record(handler, next_id,
                           build_flow_run_record(input_file, input_file, 1, variables, last_id));
    }

    const std::string plugin_name = json_get_string(next, "pluginName");
    // For these plugin names a runner call error fails the item directly and never reaches the
    // error path.
    const bool review_or_tags = plugin_name == "requireReview" || plugin_name.starts_with("tags");
    FlowPluginRunArgs args;
    args.workDir = work_dir_on_node;
    args.workerID = context.workerId;
    args.workerType = context.workerType;
    args.nodeHardwareType = gpu_select;
    args.nodeTags = node_tags;
    args.ffmpegPath = ffmpeg;
    args.handbrakePath = handbrake;
    args.mkvpropeditPath = mkvpropedit;
    args.connection = context.connection;
    args.flowPlugin = next;
    args.pluginPath = plugin_path;
    args.args = run_context;
    args.inputFileObj = input_file_obj;
    args.librarySettings = settings_on_node;
    args.libraryFolder = library_folder_on_node(config, library_settings);
    args.userVariables = user_variables;
    args.variables = variables;
    args.originalLibraryFile = library_file_on_node;
    args.job = turn.job;
    args.lastSuccesfulPlugin = last;
    args.lastSuccessfulRun = last_run_for_context;
    args.logFullCliOutput = log_full_cli_output;
    args.isAutomation = turn.automation;
    // The runner receives the worker's stop check so it can abandon the run when a kill or cancel
    // arrives.
    auto stop_check =
        std::make_shared<const std::function<bool()>>(stop_requested_check(context.workerState));
    SessionResult ran =
        run_flow_plugin(context.runtimePaths, config, args,
                        runner_worker_message_handler(context.workerState), std::move(stop_check));

    // Every plugin failure that reaches this lambda first checks for a stop, then hands the
    // failure, the handler to receive the follow-up run, and the turn number to the error path.
    const auto error_path = [&](FlowPluginFailure failure) -> Result<FlowTurnOutcome> {
        if (auto stopped = turn.stop_end()) return *stopped;
        return handle_flow_plugin_error(context,
                                        {.libraryFile = turn.libraryFile,
                                         .job = turn.job,
                                         .lastCompletedCacheFile = turn.lastCompletedCacheFile,
                                         .handler = handler,
                                         .failingState = next,
                                         .previousState = last,
                                         .inputFile = input_file,
                                         .fileId = turn.fileId,
                                         .turn = number,
                                         .failure = std::move(failure)},
                                        turn.log);
    };
    // A runner call error carries the message and any details from the reply; anything else in
    // `ran` is the plugin's JSON reply.
    if (const auto* failed = std::get_if<RunnerCallError>(&ran)) {
        if (review_or_tags) return turn.fail(failed->message);
        return error_path({failed->message, failed->details});
    }
    const Json& reply = std::get<Json>(ran);
    // The plugin's own job log lines are merged into the flow log before the reply is examined.
    merge_plugin_job_logs(context, turn.job, turn.log, reply);
    // Null when the reply has no "result", which the checks below must tolerate.
    const Json result = reply.is_object() && reply.contains("result") ? reply["result"] : Json();

    // A requeue or review ends the item itself and still records a run to output 1, then returns
    // kHandedBack rather than kRecorded; only an error of that recording is passed on.
    if (is_requeue_or_review_result(next, reply)) {
        if (Status ended = finish_item_requeue_or_review(
                context.connection, config, config.nodeID, context.workerId, turn.libraryFile,
                turn.lastCompletedCacheFile, turn.job, plugin_name, result,
                is_worker_verbose(context.workerState));
            !ended)
            return Error{ended.error()};
        // Unlike the default at the top of the turn, missing variables become an empty object
        // here.
        const Json kept_variables =
            latest_run && latest_run->is_object() && latest_run->contains("variables")
                ? (*latest_run)["variables"]
                : Json::object();
        auto recorded =
            turn.record(handler, next_id,
                        build_flow_run_record(input_file, input_file, 1, kept_variables, last_id));
        if (!recorded) return recorded;
        return kHandedBack;
    }

    // Marked complete before the output is checked, so a bad output still shows a finished run.
    set_worker_progress_complete(context.workerState);
    turn.line("Plugin run complete");
    auto output = check_output_file_obj(result);
    // A result without a usable output file goes to the error path with no details.
    if (!output) return error_path({output.error(), std::nullopt});

    // The output path is the result's "_id" with fallbacks from the output object and then from
    // the input on the node.
    const std::string output_file = fallback_to_clone(
        fallback_to_json_file(json_get_string(*output, "_id"), *output), input_on_node);
    const std::string output_on_node =
        translate_job_path_to_node(config, library_settings, output_file);
    {
        WorkerStatusUpdate update;
        update.file = output_file;
        update_worker_status(context.workerState, update);
    }
    check_unmapped_file_job_info(config, turn.job, input_on_node, output_file, turn.log);

    // A plugin that names no output or variables goes to output 1 with an empty variable object.
    const Json output_number =
        result.is_object() && result.contains("outputNumber") ? result["outputNumber"] : Json(1);
    const Json output_variables =
        result.is_object() && result.contains("variables") ? result["variables"] : Json::object();
    turn.line(value_to_json_or_empty(Json{{"_id", json_get_string(*output, "_id")},
                                          {"outputNumber", output_number},
                                          {"variables", output_variables}}));

    // Only an output that differs from the library file's "_id" and "file" becomes the new cache
    // file; it is written into the item as well, so the caller sees it after the turn.
    if (output_on_node != json_get_string(turn.libraryFile, "_id") &&
        output_on_node != json_get_string(turn.libraryFile, "file")) {
        turn.lastCompletedCacheFile =
            build_last_completed_cache_file(turn.libraryFile, output_on_node, output_file);
        json_set(item, "lastCompletedCacheFile", turn.lastCompletedCacheFile);
    }
    // The run records the input path as runs see it and the output on the node; a failed save with
    // a pending stop ends the item cancelled.
    return turn.record(handler, next_id,
                       build_flow_run_record(input_file, output_on_node, output_number,
                                             output_variables, last_id));
}

}  // namespace vornu
