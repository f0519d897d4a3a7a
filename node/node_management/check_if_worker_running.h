// The worker scheduler and the worker-running check, run by threads of the
// start-up every 2 s and every 10 s.
//
// A scheduler pass visits the four worker types while the node is registered
// and its plugins are synced: below the type's limit with items queued, it
// reads the launch settings (without the run-state lock), launches one worker
// and pauses `pollInterval` + 500 ms (without the lock); over the limit, it
// marks the workers closest to the end of their items idle. Workers that
// bypass the limits are neither counted nor marked. A pass that finds another
// one running returns at once. The check tells the tray program whether any
// worker runs and whether the node is registered.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/node_management/launch_worker_module.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr const char* WORKER_TYPES[] = {"transcodecpu", "transcodegpu", "healthcheckcpu",
                                               "healthcheckgpu"};

// How a pass reaches the server, the launch and the clock; tests replace them.
struct SchedulerHooks {
    Sleeper sleep = real_sleep;
    std::function<WorkerLaunchSettings(const ServerConnection&, const Logger&)> read_settings =
        read_worker_launch_settings;
    std::function<Status(NodeRunState&, const std::string& worker_type, const WorkerLaunchRequest&,
                         const WorkerLaunchContext&, const WorkerLaunchSettings&)>
        launch = launch_worker;
};

void schedule_workers(const RunStateHandle& run_state, const ServerConnection& connection,
                      const NodeConfig& config, const Logger& logger);
void schedule_workers(const RunStateHandle& run_state, const ServerConnection& connection,
                      const NodeConfig& config, const Logger& logger, const SchedulerHooks& hooks);

void check_if_worker_running(const RunStateHandle& run_state, const Logger& logger);

// Removes, keeping the order of the rest, every value whose
// `bypassWorkerLimits` is true.
void drop_limit_bypassing_workers(Json& list);

// The count of a worker type; 0 for a name that is none.
int64_t count_for_worker_type(const WorkerTypeCounts& counts, const std::string& worker_type);

}  // namespace vornu
