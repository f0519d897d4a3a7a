// Launching one worker: the global settings a launch reads from the server,
// a fresh random id, the worker's state, its thread running the worker loop,
// and its entry in the registry.
//
// read_worker_launch_settings waits on the server and is called without the
// run-state lock; launch_worker is called with it held (it writes the two
// stall-detector fields and the registry) and returns once the worker is
// registered, so the next count sees it. The worker's thread is unnamed and
// gets its own copies of the connection, configuration and directories.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/thread_handler.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"
#include "node/workers/lifecycle/worker_loop.h"

namespace vornu {

struct WorkerLaunchSettings {
    uint64_t workerStallDetectorInterval = DEFAULT_STALL_CHECK_INTERVAL_S;
    bool verboseLogs = false;
    bool logWorkerVerdictTranscodeNotRequired = false;
    bool workerStallDetector = false;

    bool operator==(const WorkerLaunchSettings&) const = default;
};

struct WorkerLaunchRequest {
    std::optional<std::string> priorityFileId;
    bool bypassWorkerLimits = false;
};

// Starts a worker's thread with the given body; the error is the system's
// text. Tests give their own.
using WorkerThreadStarter = std::function<Result<ThreadHandle>(std::function<void()> body)>;

// What a launch needs besides the request and the settings. The directories
// are the run state's copy.
struct WorkerLaunchContext {
    ServerConnection connection;
    NodeConfig config;
    Logger logger;
    WorkerLoopHooks loop_hooks;
    WorkerThreadStarter start_thread = [](std::function<void()> body) {
        return spawn_thread("", std::move(body));
    };
};

// The settings in the global settings document; anything but an object gives
// the defaults.
WorkerLaunchSettings worker_launch_settings_from_json(const Json& document);

// Reads "SettingsGlobalJSONDB" / "globalsettings". Never fails.
WorkerLaunchSettings read_worker_launch_settings(const ServerConnection& connection,
                                                 const Logger& logger);

// Creates, starts and registers one worker. A thread that cannot be started
// is logged at ERROR, leaves no entry and is the error returned.
Status launch_worker(NodeRunState& state, const std::string& worker_type,
                     const WorkerLaunchRequest& request, const WorkerLaunchContext& context,
                     const WorkerLaunchSettings& settings);

}  // namespace vornu
