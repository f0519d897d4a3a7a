/*
 * Carries out deferred node command actions. spawn_command_action_thread moves an action list into
 * a thread that runs each action through run_command_action, which picks a handler by the
 * variant's alternative. Handlers reach downloads, restarts, scans and worker launches only
 * through CommandActionServices; default_command_action_services builds the production set.
 * Actions tied to a connection compare the generation recorded with the command against the run
 * state's `connection_generation`. The run-state lock is taken only for short checks and for the
 * launch itself.
 */
#include "node/node_management/command_funcs.h"

#include <utility>

#include "core/thread_handler.h"
#include "node/node_management/restart_module.h"
#include "node/node_management/sync_file.h"
#include "node/plugins/download_plugins.h"
#include "node/workers/records/scan_individual_file_command.h"

namespace vornu {
namespace {

// Example: a sync accepted on generation 3 whose download ends after a reconnect moved the run
// state to generation 4 only logs the warning, and `plugins_synced` is left as it was.
void sync_plugins(const SyncPluginsAction& action, const RunStateHandle& run_state,
                  const Logger& logger, const NodeContext& context,
                  const CommandActionServices& services) {
    log_info(logger, "Node plugin sync command received");
    // A failed download still ends the sync: the node works with the plugins it has.
    services.sync_plugins(context, logger);
    {
        auto state = lock_run_state(run_state);
        if (state->registered && state->connection_generation == action.generation) {
            state->plugins_synced = true;
            return;
        }
    }
    log_warn(logger,
             "Ignoring stale node plugin sync completion from an older connection lifecycle");
}

// Order: wait until the request queue is empty and idle, pause RESTART_QUEUE_PAUSE, then restart.
void restart(const RunStateHandle& /*run_state*/, const Logger& logger, const NodeContext& context,
             const CommandActionServices& services) {
    log_info(logger, "Node restart command received");
    // Job report parts still queued would be lost with the process.
    services.wait_for_queue_drain(logger);
    services.sleep(RESTART_QUEUE_PAUSE);
    services.restart(context, logger);
}

// Registered and synced on the connection that sent the command.
bool ready_for_automation(const RunStateHandle& run_state, uint64_t generation) {
    auto state = lock_run_state(run_state);
    return state->registered && state->plugins_synced && state->connection_generation == generation;
}

void run_automation(const RunAutomationRequest& request, const RunStateHandle& run_state,
                    const Logger& logger, const NodeContext& context, const SocketHandle& socket,
                    const CommandActionServices& services) {
    // A request without priorityFileId is answered with failure before any readiness check or
    // server read.
    if (request.priorityFileId.empty()) {
        log_warn(logger, "Node automation command missing priorityFileId: runId=" + request.runId);
        send_run_automation_response(socket, request.runId, false, logger);
        return;
    }
    log_info(logger, "Automation received: runId=" + request.runId);
    const std::string not_ready =
        "Skipping automation before initial plugin sync is complete: runId=" + request.runId;
    // The first readiness check avoids reading launch settings from the server when the answer
    // would be a refusal anyway.
    if (!ready_for_automation(run_state, request.connection_generation)) {
        log_warn(logger, not_ready);
        send_run_automation_response(socket, request.runId, false, logger);
        return;
    }
    const WorkerLaunchSettings settings = services.read_worker_launch_settings(context, logger);
    Status launched;
    {
        // Readiness is checked again under the same lock as the launch, because a reconnect or a
        // lost registration may have happened while the settings were read.
        auto state = lock_run_state(run_state);
        if (!state->registered || !state->plugins_synced ||
            state->connection_generation != request.connection_generation) {
            launched = make_error(not_ready);
        } else {
            launched =
                services.launch_worker(*state, AUTOMATION_WORKER_TYPE, request, settings, context);
            // The launcher's error is prefixed with the runId so the warning below identifies the
            // run.
            if (!launched)
                launched = make_error("Automation worker not launched: runId=" + request.runId +
                                      ": " + launched.error());
        }
    }
    // Every path past the priorityFileId check sends exactly one response, false on any refusal
    // and true only after a successful launch.
    if (!launched) {
        log_warn(logger, launched.error());
        send_run_automation_response(socket, request.runId, false, logger);
        return;
    }
    send_run_automation_response(socket, request.runId, true, logger);
}

// On success the scanned record is the reply; on failure the reply is an object holding
// `requestID` (when given) and `error`.
void scan_individual_file(const ScanIndividualFileRequest& request, const Logger& logger,
                          const NodeContext& context, const SocketHandle& socket,
                          const CommandActionServices& services) {
    Result<Json> scanned = services.scan_file(context, request);
    Json reply = Json::object();
    if (scanned) {
        reply = std::move(*scanned);
        // A record that is not a JSON object is sent unchanged, without `requestID`.
        if (!request.requestID.empty() && reply.is_object()) reply["requestID"] = request.requestID;
    } else {
        if (!request.requestID.empty()) reply["requestID"] = request.requestID;
        reply["error"] = scanned.error();
    }
    if (const Status sent = socket.emit("/api/v2/scan-individual-file-response", reply); !sent)
        log_warn(logger, "Unable to emit node scan result: " + sent.error());
}

}  // namespace

// `sleep` keeps its default, real_sleep; every other service is bound here to the node's
// production functions.
CommandActionServices default_command_action_services() {
    CommandActionServices services;
    services.sync_plugins = [](const NodeContext& context, const Logger& logger) {
        run_download_plugins_thread(context.connection, context.config, context.paths, logger);
    };
    services.wait_for_queue_drain = [](const Logger& logger) {
        wait_for_request_queue_drain(logger);
    };
    services.restart = [](const NodeContext& context, const Logger& logger) {
        restart_node(context.paths, logger, context.connection);
    };
    services.scan_file = [](const NodeContext& context,
                            const ScanIndividualFileRequest& request) -> Result<Json> {
        return scan_individual_file_command(
            context.config, context.paths, context.logger, request.file, request.scanTypes,
            request.librarySettings, request.resBoundaries, request.verboseLogs);
    };
    services.read_worker_launch_settings = [](const NodeContext& context, const Logger& logger) {
        return read_worker_launch_settings(context.connection, logger);
    };
    services.launch_worker =
        [](NodeRunState& state, const std::string& worker_type, const RunAutomationRequest& request,
           const WorkerLaunchSettings& settings, const NodeContext& context) -> Status {
        // Only the request's priorityFileId and bypassWorkerLimits reach the launch.
        return launch_worker(
            state, worker_type,
            WorkerLaunchRequest{request.priorityFileId, request.bypassWorkerLimits},
            WorkerLaunchContext{context.connection, context.config, context.logger}, settings);
    };
    return services;
}

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket) {
    spawn_command_action_thread(std::move(actions), run_state, logger, context, socket,
                                default_command_action_services());
}

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket,
                                 CommandActionServices services) {
    // An empty list starts no thread.
    if (actions.empty()) return;
    // Everything is captured by value, so the detached thread does not refer to the caller's
    // objects after dispatch returns.
    auto thread = spawn_thread(
        "vornu-node-command-actions", [actions = std::move(actions), run_state, logger, context,
                                       socket, services = std::move(services)] {
            for (const auto& action : actions) {
                run_command_action(action, run_state, logger, context, socket, services);
            }
        });
    // If the thread cannot start, the error is logged and the actions are dropped; none of them
    // runs and no response is sent.
    if (!thread) {
        log_error(logger, "Unable to spawn node command action thread: " + thread.error());
        return;
    }
    // Detached: nothing waits for the actions, and several action threads may run at once.
    thread->detach();
}

void run_command_action(const NodeCommandAction& action, const RunStateHandle& run_state,
                        const Logger& logger, const NodeContext& context,
                        const SocketHandle& socket, const CommandActionServices& services) {
    // Alternatives other than these five do nothing, and a scan action without a request is
    // skipped.
    if (std::holds_alternative<RestartAction>(action)) {
        restart(run_state, logger, context, services);
    } else if (const auto* scan = std::get_if<ScanIndividualFileAction>(&action)) {
        if (scan->request) scan_individual_file(*scan->request, logger, context, socket, services);
    } else if (const auto* sync_file = std::get_if<SyncFileAction>(&action)) {
        handle_sync_file_request(sync_file->command, context, context.config, socket, logger);
    } else if (const auto* sync = std::get_if<SyncPluginsAction>(&action)) {
        sync_plugins(*sync, run_state, logger, context, services);
    } else if (const auto* automation = std::get_if<RunAutomationAction>(&action)) {
        run_automation(automation->request, run_state, logger, context, socket, services);
    }
}

void send_run_automation_response(const SocketHandle& socket, const std::string& run_id,
                                  bool success, const Logger& logger) {
    // An empty runId gives the server nothing to match, so nothing is sent.
    if (run_id.empty()) return;
    Json reply = Json::object();
    reply["runId"] = run_id;
    reply["success"] = success;
    if (const Status sent = socket.emit("/api/v2/run-automation-response", reply); !sent)
        log_warn(logger, "Unable to emit node automation response: " + sent.error());
}

void wait_for_request_queue_drain(
    const Logger& logger, const std::function<RequestQueueState()>& queue_state,
    const Sleeper& sleep, const std::function<std::chrono::steady_clock::time_point()>& now) {
    const auto start = now();
    auto last_report = start;
    while (true) {
        const RequestQueueState state = queue_state();
        // Both conditions must hold: an empty queue still being processed keeps the wait going.
        if (state.entries == 0 && !state.processing) return;
        if (now() - last_report > QUEUE_DRAIN_REPORT_AFTER) {
            // The queue is read again for the report, so the logged numbers may differ from those
            // just checked.
            const RequestQueueState current = queue_state();
            // Elapsed time counts from the start of the wait and is truncated to whole seconds.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
            log_warn(logger, "Queue drain in progress: " + std::to_string(current.entries) +
                                 " items remaining, processing: " +
                                 (current.processing ? "true" : "false") +
                                 ", elapsed: " + std::to_string(elapsed) + "s");
            // Measured from this report, so the next one comes more than QUEUE_DRAIN_REPORT_AFTER
            // later however long the logging took.
            last_report = now();
        }
        sleep(QUEUE_DRAIN_POLL);
    }
}

void wait_for_request_queue_drain(const Logger& logger) {
    // Uses the default sleeper and the steady clock.
    wait_for_request_queue_drain(logger, [] { return REQUEST_QUEUE().state(); });
}

}  // namespace vornu
