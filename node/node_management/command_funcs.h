// Command actions: the work of the server's commands that runs on a
// "vornu-node-command-actions" thread, away from the socket handler thread
// and the run-state lock.
//
// Each non-empty hand-off starts its own detached thread, which runs its
// actions in order and ends; several can run at once. A plugin sync marks
// the node ready for work (`plugins_synced`) only when its connection is
// still the current one, so a sync that outlives its connection is harmless;
// an automation run is refused unless the node is ready on the connection
// that sent it. A restart waits until the server request queue has drained,
// pauses 5 s and then ends the process (or logs why it could not). Scan,
// automation and sync-file requests are answered on the socket from this
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "core/socketio/socketio_client.h"
#include "node/node_management/launch_worker_module.h"
#include "node/node_management/node_command.h"
#include "node/node_management/node_context.h"
#include "node/utils/request_queue.h"

namespace vornu {

inline constexpr std::chrono::seconds RESTART_QUEUE_PAUSE{5};
inline constexpr std::chrono::milliseconds QUEUE_DRAIN_POLL{100};
inline constexpr std::chrono::milliseconds QUEUE_DRAIN_REPORT_AFTER{9999};
inline constexpr const char* AUTOMATION_WORKER_TYPE = "transcodecpu";

// How an action reaches the services it uses; tests replace them.
struct CommandActionServices {
    // Downloads the plugins and returns when the sync has ended (its outcome
    // is logged, not returned).
    std::function<void(const NodeContext&, const Logger&)> sync_plugins;
    // Returns once the server request queue is empty and idle.
    std::function<void(const Logger&)> wait_for_queue_drain;
    Sleeper sleep = real_sleep;
    // Ends the process, or returns after logging why it could not.
    std::function<void(const NodeContext&, const Logger&)> restart;
    // The scanned file record for the server, or the scan's error text.
    std::function<Result<Json>(const NodeContext&, const ScanIndividualFileRequest&)> scan_file;
    // The global settings a worker launch needs (read from the server,
    // without the run-state lock).
    std::function<WorkerLaunchSettings(const NodeContext&, const Logger&)>
        read_worker_launch_settings;
    // Starts one worker of the type; called with the run-state lock held. A
    // worker thread that cannot start is the error.
    std::function<Status(NodeRunState&, const std::string& worker_type, const RunAutomationRequest&,
                         const WorkerLaunchSettings& settings, const NodeContext&)>
        launch_worker;
};

CommandActionServices default_command_action_services();

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket);
void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket,
                                 CommandActionServices services);

// Runs one action on the calling thread.
void run_command_action(const NodeCommandAction& action, const RunStateHandle& run_state,
                        const Logger& logger, const NodeContext& context,
                        const SocketHandle& socket, const CommandActionServices& services);

// Emits {"runId", "success"} on "/api/v2/run-automation-response"; an empty
// runId sends nothing.
void send_run_automation_response(const SocketHandle& socket, const std::string& run_id,
                                  bool success, const Logger& logger);

// Polls the queue every 100 ms until it holds nothing and nothing is being
// sent, with a WARN line at most every 10 s; no time limit.
void wait_for_request_queue_drain(
    const Logger& logger, const std::function<RequestQueueState()>& queue_state,
    const Sleeper& sleep = real_sleep,
    const std::function<std::chrono::steady_clock::time_point()>& now = [] {
        return std::chrono::steady_clock::now();
    });
// On REQUEST_QUEUE.
void wait_for_request_queue_drain(const Logger& logger);

}  // namespace vornu
