// The start-up's background threads: clean-up of update artefacts, the
// start-up self-tests, the unmapped node's cache cleaner, the worker
// scheduler (every 2 s) and the worker-running check (every 10 s).
//
// Each thread gets its own copies of what it needs; only the run state handle
// and the log are shared. None is waited for or ever asked to stop. A thread
// that cannot be started throws "failed to spawn thread", except the cache
// cleaner, whose failure is logged and the start goes on.
#pragma once

#include <chrono>
#include <functional>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "node/cache_clean/cache_clean.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds WORKER_SCHEDULER_PERIOD{2};
inline constexpr std::chrono::seconds WORKER_RUNNING_CHECK_PERIOD{10};

// The start-up clean-up's body. It holds the clean-up gate from this call
// on, so an update run or a hand-over that starts before the thread runs
// still waits for it; the hold ends when the body has run or is dropped.
std::function<void()> prepare_startup_cleanup(RuntimePaths paths, Logger logger);
void start_startup_cleanup_thread(RuntimePaths paths, Logger logger, ServerConnection connection);

// In test mode (env `runTests` exactly "true") runs check_binaries here, which
// ends the process; otherwise on a thread of its own.
void start_startup_checks(NodeConfig config, RuntimePaths paths, Logger logger);

// Only for `nodeType` exactly "unmapped": the thread "vornu-node-cache-cleaner".
// `running_job_ids` reads the jobs of this node's running workers.
void start_cache_cleaner_thread(ServerConnection connection, NodeConfig config, Logger logger,
                                RunningJobIds running_job_ids);

void start_worker_scheduler_thread(RunStateHandle run_state, ServerConnection connection,
                                   NodeConfig config, Logger logger);
void start_worker_running_check_thread(RunStateHandle run_state, Logger logger);

[[noreturn]] void run_worker_scheduler_loop(const RunStateHandle& run_state,
                                            const ServerConnection& connection,
                                            const NodeConfig& config, const Logger& logger);
[[noreturn]] void run_worker_running_check_loop(const RunStateHandle& run_state,
                                                const Logger& logger);

}  // namespace vornu
