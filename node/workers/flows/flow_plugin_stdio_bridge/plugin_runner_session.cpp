/*
 * Runs one plugin runner child with the stdio call protocol. It builds a call context from the
 * session, sends the single runnerRequest frame, and lets the stdout reader start a detached
 * thread for each runner call. The runner's first runnerResponse frame, together with the exit
 * status and the bounded output tails, becomes the session's result. The session's end flag is
 * raised on every return once it is set up, so calls still running stop retrying their server
 * requests.
 */
#include "node/workers/flows/flow_plugin_stdio_bridge/plugin_runner_session.h"

#include <fmt/format.h>

#include <optional>

#include "core/config/runtime_paths.h"
#include "core/interfaces/path_translator_record.h"
#include "core/json_access.h"
#include "core/logger.h"
#include "core/plugin_runner_bridge/bounded_tail.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/bridge_response.h"
#include "core/plugin_runner_bridge/runner_child.h"
#include "core/process/child_process.h"
#include "core/thread_handler.h"
#include "core/trim_unicode.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_dispatch.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_frames.h"

namespace vornu {
namespace {

RunnerCallError error(std::string message, std::optional<Json> details = std::nullopt) {
    return RunnerCallError{std::move(message), std::move(details)};
}

// Starts one unnamed thread per runner call; a thread that cannot start is
// answered by the reader with this error.
StdioRpcRequestStarter request_starter(const StdioRpcCallContext& context,
                                       std::shared_ptr<StdioRpcWriter> writer) {
    // Each starter holds its own copies of the context and the writer pointer and passes a copy of
    // both into every thread it starts. Threads that outlive the session therefore still hold a
    // valid context and writer.
    return [context, writer](StdioRpcRequest request) -> Status {
        // The request moves into the thread; the error below still names its method.
        const std::string method = request.method;
        auto thread = spawn_thread("", [context, writer, request = std::move(request)]() mutable {
            auto result =
                handle_stdio_rpc_request(context, request.method, std::move(request.params));
            StdioRpcResponse response;
            response.id = request.id;
            // The result's value or error is copied into the matching field. A failed write is
            // ignored, since the runner may already have exited.
            response.ok = result.ok();
            if (result.ok())
                response.value = std::move(*result);
            else
                response.error = result.error();
            (void)write_stdio_rpc_response(*writer, response);
        });
        // The returned error lets the reader answer the request's id with it, so the runner still
        // gets a response for that call.
        if (!thread) {
            return make_error(
                fmt::format("Vask plugin bridge could not start a thread for method {}: {}", method,
                            thread.error()));
        }
        // The session never joins call threads; each one ends on its own after writing its answer.
        thread->detach();
        return {};
    };
}

}  // namespace

NodeConfig overlay_plugin_config(const NodeConfig& config, const Json& plugin_config,
                                 const std::string& server_url, const std::string& api_key) {
    // Each text key replaces the copied value only when the plugin configuration gives a non-empty
    // string. Server URL and API key fall back to the caller's values; the other keys fall back to
    // the node configuration's own.
    NodeConfig copy = clone_node_config(config);
    const auto pick = [&](const char* key, const std::string& fallback) {
        std::string value = json_get_string(plugin_config, key);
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
            // The translator list is replaced only when the array deserializes; otherwise the
            // node's list stays.
            if (auto list = deserialize_path_translators(*it))
                copy.pathTranslators = std::move(*list);
        }
    }
    return copy;
}

SessionResult run_plugin_runner_session(PluginRunnerSession session) {
    const RuntimePaths& paths = *session.paths;
    const ServerConnection& server = *session.connection;
    BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    // These variables tell the runner to use the stdio bridge at protocol version 1.
    spec.extra_env = {{kStdioBridgeEnv, "1"}, {kStdioBridgeVersionEnv, "1"}};

    const Logger logger = new_logger_env_only(paths.logFile);
    StdioRpcCallContext context;
    // The call context gets its own connection copy, so the session's logger and retry stop apply
    // only to runner calls and not to the node's own connection.
    context.connection = clone_server_connection(server);
    context.connection.logger = logger;
    context.config = overlay_plugin_config(*session.config,
                                           session.plugin_config ? *session.plugin_config : Json(),
                                           server.url, server.apiKey);
    context.logger = logger;
    context.app_root = paths.appRootDir;
    context.plugins_dir = plugins_dir(paths);
    context.worker_id = session.worker_id;
    // Null pointers in the session become null JSON values, so calls always see a value.
    context.job = session.job ? *session.job : Json();
    context.original_library_file =
        session.original_library_file ? *session.original_library_file : Json();
    context.library_folder = session.library_folder;
    context.worker_update = session.worker_update;
    context.worker_stop = session.cancelled;
    // Calls that outlive the session stop retrying their server requests, as
    // do those of an item that was asked to stop.
    const auto ended = context.session_ended;
    // The stop check captures the shared flag rather than the context, so it stays valid in the
    // connection copies held by request threads.
    add_retry_stop(context.connection, [ended] { return ended->load(); });
    // EndFlag's destructor sets the flag on every return from here on, including the early error
    // returns below.
    struct EndFlag {
        std::shared_ptr<std::atomic<bool>> flag;
        ~EndFlag() { flag->store(true); }
    } end_flag{ended};

    std::string first;
    try {
        // Serializing the request can throw; that becomes a session error before any child is
        // started.
        first = stdio_rpc_runner_request_line(session.request ? *session.request : Json());
    } catch (const Json::exception& e) {
        return error(e.what());
    }

    std::string out_tail;
    std::optional<std::string> response;
    RunnerChildOptions options;
    // Cancellation is wired only when a non-empty stop check was given; without one the run is
    // never abandoned.
    if (session.cancelled && *session.cancelled)
        options.cancelled = [cancelled = session.cancelled] { return (*cancelled)(); };
    options.stop_on_write_error = true;
    options.threads_must_start = true;
    // Runs with the started child. The writer is shared, so the first frame, the reader's error
    // answers and every call thread write whole lines to the one stdin under one lock.
    options.connect = [&](const std::shared_ptr<ChildProcess>& child) {
        // The session's share of the stdin writer; request threads take their own.
        auto writer = std::make_shared<StdioRpcWriter>(
            [child](std::string_view line) { return child->write_stdin(line); });
        RunnerStreams streams;
        // first, out_tail and response are captured by reference, so these locals must stay alive
        // in this frame while drive_runner_child runs the streams.
        streams.write_request = [writer, &first] { return writer->write_line(first); };
        streams.read_stdout = [&out_tail, &response, child, writer,
                               starter = request_starter(context, writer)] {
            StdioRpcStdoutReader reader(writer, starter);
            child->read_stdout([&](std::string_view chunk) { reader.feed(chunk); });
            reader.finish();
            // The tail and the first runnerResponse are moved out only after finish has also read
            // any last unterminated line.
            out_tail = reader.take_tail();
            response = reader.take_runner_response();
        };
        return streams;
    };
    auto end = drive_runner_child(spec, options);
    if (!end) return error(end.error());
    if (!end->write_status) return error(end->write_status.error());
    // When the reader failed, whatever it collected is dropped, so the session falls through to
    // the missing-response error.
    if (end->stdout_reader_failed) {
        out_tail.clear();
        response.reset();
    }

    // The error quotes both tails, each cut to RUNNER_OUTPUT_TAIL_MAX bytes.
    if (!response) {
        return error(
            fmt::format("{} did not return a runnerResponse frame; stdout_tail(max {} bytes)={}; "
                        "stderr_tail(max {} bytes)={}",
                        kPluginRunnerLabel, RUNNER_OUTPUT_TAIL_MAX,
                        bounded_tail_text(out_tail, RUNNER_OUTPUT_TAIL_MAX), RUNNER_OUTPUT_TAIL_MAX,
                        bounded_tail_text(end->stderr_tail, RUNNER_OUTPUT_TAIL_MAX)));
    }
    BridgeRunOutput output;
    output.stdout_tail = std::move(out_tail);
    output.stderr_tail = std::move(end->stderr_tail);
    output.exit_code = static_cast<uint32_t>(end->status.number());
    // The signal is reported only when the status has no code set.
    output.signal = end->status.code ? 0 : end->status.signal;
    auto value = interpret_bridge_output(output, *response, kPluginRunnerLabel, false, true);
    if (value) return std::move(*value);
    // Details come only with a reply that was read and reports a failure.
    auto reply = parse_bridge_response(trim_unicode_space(*response), true);
    // Details are dropped only when the reply is ok, the exit code is 0 and there is no signal.
    // For example, an ok reply with exit code 1 keeps its details.
    const bool clean_success = reply && reply->ok && output.signal == 0 && output.exit_code == 0;
    return error(value.error(), reply && !clean_success ? reply->details : std::nullopt);
}

}  // namespace vornu
