// HeartbeatContext: what the main loop and the heartbeat watchdog hand to
// every heartbeat.
//
// The main loop builds one and gives the watchdog thread a copy; copies share
// the relay failure count, the heartbeat-running flag and the last-heartbeat
// time, so both threads run the same single-flight heartbeat. The failure
// count and the two instants each have their own small lock, held for one
// read or write (the failure count also across the recovery's decision, and
// only after the run-state lock). HeartbeatHooks are the heartbeat's view of
// the world: the clock, the pauses, the worker registry and the priority
// change; tests replace them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/logger.h"
#include "core/proc_info/proc_info_interval.h"
#include "core/process/process_priority.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/node_management/check_stalled_workers.h"
#include "node/node_management/node_context.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/reconnect_channel.h"
#include "node/node_management/update_node_relay.h"
#include "node/utils/server_connection.h"

namespace vornu {

// When the last heartbeat started: the same shape as the registration time,
// a monotonic instant behind its own lock.
using LastHeartbeatTime = LastRegistrationTime;

// Relays in a row that were not delivered (and caught heartbeat failures).
struct RelayFailureCount {
    std::mutex lock;
    uint32_t count = 0;
};

struct HeartbeatHooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    // The main loop's and the watchdog's pauses.
    Sleeper sleep = real_sleep;
    // The worker registry as the stalled-worker check sees it.
    StallCheckWorkers stall_workers;
    // The registered workers for the relay, finished workers removed first;
    // given the locked run state. Their JSON is written after the lock is released.
    std::function<WorkerStateList(NodeRunState&, const Logger&)> snapshot_workers =
        [](NodeRunState& state, const Logger& logger) {
            return registered_worker_states(state.workers, logger);
        };
    // Removes the finished workers; returns how many still run.
    std::function<size_t(NodeRunState&, const Logger&)> reap_and_count_workers =
        reap_and_count_running_workers;
    std::function<void(ProcessPriority, const Logger&)> set_priority = set_encoder_process_priority;
    SystemUsageSource usage;
};

struct HeartbeatContext {
    ReconnectSender reconnect;
    std::shared_ptr<LastRegistrationTime> last_registration;
    ServerConnection connection;
    NodeConfig config;
    Logger logger;
    RunStateHandle run_state;
    std::shared_ptr<RelayFailureCount> relay_failures;
    std::shared_ptr<std::atomic<bool>> heartbeat_running;
    std::shared_ptr<LastHeartbeatTime> last_heartbeat;
    HeartbeatHooks hooks;
};

// A new context: failure count 0, no heartbeat running, the last heartbeat
// at the hooks' now.
HeartbeatContext new_heartbeat_context(
    const ServerConnection& connection, const NodeConfig& config, const Logger& logger,
    const RunStateHandle& run_state, const ReconnectSender& reconnect,
    const std::shared_ptr<LastRegistrationTime>& last_registration, HeartbeatHooks hooks = {});

uint32_t relay_failure_count(const HeartbeatContext& context);

}  // namespace vornu
