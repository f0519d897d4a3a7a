// NodeContext: the node's context as the socket link and its event handlers
// hold it.
//
// Built once by the start-up. Copies own their server connection,
// configuration, runtime paths and seeds, and share the logger, the run state,
// the registration counter and the last-registration time with the original:
// every handler of every connection sees the same counter and time. The
// counter is an atomic; the time has its own small lock, never held while
// the run-state lock is being taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/socketio/socketio_client.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/worker_limit_seeds.h"
#include "node/utils/server_connection.h"

namespace vornu {

// When the server last registered the node (monotonic clock).
class LastRegistrationTime {
  public:
    explicit LastRegistrationTime(std::chrono::steady_clock::time_point at) : at_(at) {}
    void set(std::chrono::steady_clock::time_point at);
    std::chrono::steady_clock::time_point get() const;

  private:
    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point at_;
};

struct NodeContext {
    ServerConnection connection;
    NodeConfig config;
    RuntimePaths paths;
    Logger logger;
    RunStateHandle run_state;
    std::shared_ptr<std::atomic<uint64_t>> registration_count;
    std::shared_ptr<LastRegistrationTime> last_registration;
    SeededWorkerLimits seeded_worker_limits;
    bool force_polling = false;
    // Starts the plugin sync that follows the registration `generation`.
    // Unset, the node's own: a real download on a command-actions thread.
    // Tests that register in-process set a stand-in, so no download outlives them.
    std::function<void(const NodeContext&, uint64_t generation, const SocketHandle&)>
        start_plugin_sync;
};

// A context with a new registration counter at 0 and the last-registration
// time set to now.
NodeContext new_node_context(ServerConnection connection, NodeConfig config, RuntimePaths paths,
                             Logger logger, RunStateHandle run_state,
                             SeededWorkerLimits seeded_worker_limits, bool force_polling);

// Raises the counter by one, saturating; returns the new count.
uint64_t raise_registration_count(std::atomic<uint64_t>& counter);

}  // namespace vornu
