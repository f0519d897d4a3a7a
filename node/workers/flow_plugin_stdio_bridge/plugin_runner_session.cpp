/*
 * Runs one plugin-runner call as a child JavaScript process that speaks a line-based RPC over its
 * stdio, and turns its final reply into the session result. run_plugin_runner_session builds the
 * call context (connection, overlaid node config, job data), spawns the runtime on run-plugin.js
 * and starts two reader threads. The stdout reader feeds StdioRpcStdoutReader, which answers the
 * child's own requests through request_starter on detached threads that share one writer, and
 * keeps the runnerResponse frame. The stderr reader keeps a bounded tail. The main thread writes
 * the request line, then polls for exit or cancellation, and the shared session_ended flag is set
 * when the session returns.
 */
#include "node/workers/flow_plugin_stdio_bridge/plugin_runner_session.h"

#include <fmt/format.h>

#include <thread>

#include "core/config/runtime_paths.h"
#include "core/interfaces/path_translator_record.h"
#include "core/logger.h"
#include "core/norm_join_path.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/bridge_response.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/thread_handler.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"
#include "node/workers/flow_plugin_stdio_bridge/stdio_rpc_dispatch.h"
#include "node/workers/flow_plugin_stdio_bridge/stdio_rpc_frames.h"

namespace vornu {
namespace {

// Used for error messages and the tracking label; the path is converted lossily to UTF-8 before it
// is normalised.
std::string normalized_path_text(const std::filesystem::path& path) {
    return norm_join_path({to_utf8_lossy(path.string())});
}

RunnerCallError error(std::string message, std::optional<Json> details = std::nullopt) {
    return RunnerCallError{std::move(message), std::move(details)};
}

// Gives empty text for a non-object, a missing key or a non-string value, and
// overlay_plugin_config treats empty text as not given.
std::string given_text(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared with the two reader threads: each reader writes only its own fields, and the main thread
// reads them only after joining that reader.
struct SessionThreads {
    ThreadHandle out;
    ThreadHandle err;
    std::string out_tail;
    std::optional<std::string> response;
    std::string err_tail;
};

// Used on early exits: the child is killed before the joins so the readers, which read its pipes,
// can return; the join results are ignored.
void join_plugin_runner_threads(ChildProcess& child, SessionThreads& threads) {
    kill_process_tree(child);
    (void)threads.out.join();
    (void)threads.err.join();
}

// Starts one unnamed thread per runner call; a thread that cannot start is
// answered by the reader with this error.
StdioRpcRequestStarter request_starter(const StdioRpcCallContext& context,
                                       std::shared_ptr<StdioRpcWriter> writer) {
    // Each request from the child is handled on its own detached thread, so a slow server call
    // does not hold up the reading of stdout; every response goes through the one shared writer.
    return [context, writer](StdioRpcRequest request) -> Status {
        auto thread = spawn_thread("", [context, writer, request = std::move(request)]() mutable {
            auto result =
                handle_stdio_rpc_request(context, request.method, std::move(request.params));
            StdioRpcResponse response;
            // The response carries the request's id so the child can match it to its call.
            response.id = request.id;
            response.ok = result.ok();
            if (result.ok())
                response.value = std::move(*result);
            else
                response.error = result.error();
            (void)write_stdio_rpc_response(*writer, response);
        });
        if (!thread) {
            return make_error(
                fmt::format("Vask plugin bridge could not start a thread for method {}: {}",
                            request.method, thread.error()));
        }
        // The session never joins these threads, so they can outlive it; that is why their context
        // copy carries the session_ended flag.
        thread->detach();
        return {};
    };
}

}  // namespace

// Copies the node config and replaces each listed text field by the plugin config's value when
// that is a non-empty string, else by the fallback: serverURL and apiKey fall back to the
// session's values, the others to the config's own. Example: {"nodeName":""} leaves nodeName as
// config.nodeName.
NodeConfig overlay_plugin_config(const NodeConfig& config, const Json& plugin_config,
                                 const std::string& server_url, const std::string& api_key) {
    NodeConfig copy = clone_node_config(config);
    const auto pick = [&](const char* key, const std::string& fallback) {
        std::string value = given_text(plugin_config, key);
        return value.empty() ? fallback : value;
    };
    copy.serverURL = pick("serverURL", server_url);
    copy.apiKey = pick("apiKey", api_key);
    copy.nodeID = pick("nodeID", config.nodeID);
    copy.nodeName = pick("nodeName", config.nodeName);
    copy.nodeType = pick("nodeType", config.nodeType);
    copy.unmappedNodeCache = pick("unmappedNodeCache", config.unmappedNodeCache);
    if (plugin_config.is_object()) {
        const auto it = plugin_config.find("pathTranslators");
        if (it != plugin_config.end() && it->is_array()) {
            // pathTranslators are replaced only when the array deserializes; a list that fails
            // keeps the config's translators.
            if (auto list = deserialize_path_translators(*it))
                copy.pathTranslators = std::move(*list);
        }
    }
    return copy;
}

SessionResult run_plugin_runner_session(PluginRunnerSession session) {
    const RuntimePaths& paths = *session.paths;
    BridgeRunnerSpec spec;
    spec.runner_folder = "plugin-runner";
    spec.script = "run-plugin.js";
    spec.label = kPluginRunnerLabel;
    spec.working_folder = paths.appRootDir;
    // The script is resolved first, so a missing runner fails before any connection or child
    // exists.
    auto script = resolve_runner_script_path(spec);
    if (!script) return error(script.error());

    const Logger logger = new_logger_env_only(paths.logFile);
    // The connection comes from the session's URL and key, not from the node config.
    auto connection = parse_server_url(session.server_url, session.api_key);
    if (!connection) return error(connection.error());
    connection->logger = logger;

    StdioRpcCallContext context;
    context.connection = std::move(*connection);
    context.config = overlay_plugin_config(*session.config,
                                           session.plugin_config ? *session.plugin_config : Json(),
                                           session.server_url, session.api_key);
    context.logger = logger;
    context.app_root = paths.appRootDir;
    context.plugins_dir = plugins_dir(paths);
    context.worker_id = session.worker_id;
    context.job = session.job ? *session.job : Json();
    context.original_library_file =
        session.original_library_file ? *session.original_library_file : Json();
    context.worker_update = session.worker_update;
    // Calls that outlive the session stop retrying their server requests.
    const auto ended = context.session_ended;
    context.connection.stop_retrying = [ended] { return ended->load(); };
    // The destructor stores true on every way out of this function, the throws below included, so
    // the detached request threads see that the session has ended.
    struct EndFlag {
        std::shared_ptr<std::atomic<bool>> flag;
        ~EndFlag() { flag->store(true); }
    } end_flag{ended};

    SpawnOptions spawn;
    std::error_code ec;
    // Uses the bundled runtime when it is a regular file, else "node" from the search path; a
    // failed check reports through ec instead of throwing and counts as absent.
    spawn.program = std::filesystem::is_regular_file(paths.runtimeExePath, ec)
                        ? paths.runtimeExePath.string()
                        : std::string("node");
    spawn.args = {script->string()};
    spawn.cwd = paths.appRootDir.string();
    spawn.stdin_mode = Stdio::Pipe;
    spawn.stdout_mode = Stdio::Pipe;
    spawn.stderr_mode = Stdio::Pipe;
    spawn.new_process_group = true;
    spawn.extra_env[kStdioBridgeEnv] = "1";
    spawn.extra_env[kStdioBridgeVersionEnv] = "1";
    auto started = spawn_child(spawn);
    if (!started) {
        return error(fmt::format("Unable to spawn {} {}: {}", kPluginRunnerLabel,
                                 normalized_path_text(*script), started.error()));
    }
    std::shared_ptr<ChildProcess> child = std::move(*started);
    // tracking.release() is called only after a normal exit; every early return leaves the guard
    // to its destructor.
    ChildTrackingGuard tracking = track_child_process(true, static_cast<uint32_t>(child->pid()),
                                                      normalized_path_text(*script));

    auto writer = std::make_shared<StdioRpcWriter>(
        [child](std::string_view line) { return child->write_stdin(line); });
    SessionThreads threads;
    // The stdout thread captures threads by reference; each path after this point joins it before
    // threads goes out of scope.
    auto out =
        spawn_thread("", [&threads, child, writer, starter = request_starter(context, writer)] {
            StdioRpcStdoutReader reader(writer, starter);
            child->read_stdout([&](std::string_view chunk) { reader.feed(chunk); });
            // finish() runs once stdout has ended, before the tail and the runnerResponse frame
            // are taken.
            reader.finish();
            threads.out_tail = reader.take_tail();
            threads.response = reader.take_runner_response();
        });
    if (!out) throw std::runtime_error("failed to spawn thread");
    threads.out = std::move(*out);
    auto err = spawn_thread("", [&threads, child] {
        child->read_stderr([&](std::string_view chunk) {
            append_bounded_tail(threads.err_tail, chunk, RUNNER_OUTPUT_TAIL_MAX);
        });
    });
    if (!err) {
        // Without a stderr thread the child is killed and the stdout thread joined before
        // throwing, so no reader outlives threads.
        kill_process_tree(*child);
        (void)threads.out.join();
        throw std::runtime_error("failed to spawn thread");
    }
    threads.err = std::move(*err);

    std::string first;
    try {
        // Building the request line can throw a Json exception; the readers are stopped before it
        // becomes the session's error.
        first = stdio_rpc_runner_request_line(session.request ? *session.request : Json());
    } catch (const Json::exception& e) {
        join_plugin_runner_threads(*child, threads);
        return error(e.what());
    }
    if (Status sent = writer->write_line(first); !sent) {
        join_plugin_runner_threads(*child, threads);
        return error(sent.error());
    }

    ExitStatus status;
    while (true) {
        // Polling instead of a blocking wait lets a cancellation be noticed within one
        // SESSION_POLL_INTERVAL.
        if (auto exited = child->try_wait()) {
            status = *exited;
            break;
        }
        // cancelled is optional and may hold an empty function; both are checked before it is
        // called.
        if (session.cancelled && *session.cancelled && (*session.cancelled)()) {
            join_plugin_runner_threads(*child, threads);
            return error(fmt::format("{} cancelled", kPluginRunnerLabel));
        }
        std::this_thread::sleep_for(SESSION_POLL_INTERVAL);
    }

    if (threads.out.join()) {
        threads.out_tail.clear();
        threads.response.reset();
    }
    if (threads.err.join()) threads.err_tail.clear();
    // After a normal exit the child is released from tracking.
    tracking.release();

    // Without a runnerResponse frame the error carries both bounded tails, the only trace of what
    // the runner printed.
    if (!threads.response) {
        return error(fmt::format(
            "{} did not return a runnerResponse frame; stdout_tail(max {} bytes)={}; "
            "stderr_tail(max {} bytes)={}",
            kPluginRunnerLabel, RUNNER_OUTPUT_TAIL_MAX,
            bounded_tail_text(threads.out_tail, RUNNER_OUTPUT_TAIL_MAX), RUNNER_OUTPUT_TAIL_MAX,
            bounded_tail_text(threads.err_tail, RUNNER_OUTPUT_TAIL_MAX)));
    }
    BridgeRunOutput output;
    output.stdout_tail = std::move(threads.out_tail);
    output.stderr_tail = std::move(threads.err_tail);
    output.exit_code = static_cast<uint32_t>(status.number());
    // A signal is reported only when status.code tests false; an exit that has a code reports
    // signal 0.
    output.signal = status.code ? 0 : status.signal;
    auto value =
        interpret_bridge_output(output, *threads.response, kPluginRunnerLabel, false, true);
    // On success the interpreted value is the session's result.
    if (value) return std::move(*value);
    // Details come only with a reply that was read and reports a failure.
    auto reply = parse_bridge_response(trim_unicode_space(*threads.response), true);
    // Example: a reply that says ok but came with exit code 1 is not a clean success, so its
    // details go with the error; ok with exit code 0 and signal 0 drops them.
    const bool clean_success = reply && reply->ok && output.signal == 0 && output.exit_code == 0;
    return error(value.error(), reply && !clean_success ? reply->details : std::nullopt);
}

}  // namespace vornu
