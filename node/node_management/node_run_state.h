// NodeRunState: what the node's long-lived threads must agree on, behind one lock.
//
// One record, built once at start-up and shared through a RunStateHandle by
// the main loop, heartbeat and watchdog, worker-limit poll, socket link and
// its handlers, command actions, scheduler and the version check: link flags,
// worker limits and queue lengths, heartbeat interval, process priority, the
// server's version texts, stalled-worker bookkeeping.
// Threads: every access goes through lock_run_state and holds the lock only
// for short reads and updates. Lock order: this lock before the updater
// tracker's, the relay failure count, the last-registration time and any
// worker's own state lock. A thread that throws while holding the lock
// releases it on the way out, so the next user takes it over as it was left.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/proc_info/proc_info_interval.h"
#include "node/configs/config_handler.h"
#include "node/workers/state/worker_registry.h"

namespace vornu {

// One number per worker type, in the node's fixed type order.
struct WorkerTypeCounts {
    int64_t healthcheckcpu = 0;
    int64_t healthcheckgpu = 0;
    int64_t transcodecpu = 0;
    int64_t transcodegpu = 0;

    bool operator==(const WorkerTypeCounts&) const = default;
};

// What a worker showed at the last stalled-worker check.
struct StallMemoryEntry {
    std::string file;
    double percentage = 0;
};

inline constexpr uint64_t MAX_HEARTBEAT_INTERVAL_MS = 16000;
inline constexpr uint64_t DEFAULT_STALL_CHECK_INTERVAL_S = 300;
inline constexpr std::chrono::seconds PRIORITY_APPLY_INTERVAL{60};

struct NodeRunState {
    RuntimePaths runtime_paths;
    std::string process_priority = "normal";
    // The server's texts from its last version reply: the version as received,
    // build date and required version trimmed.
    std::string server_version;
    std::string server_build_date;
    std::string server_required_version;
    uint64_t connection_generation = 0;  // registrations so far; only grows
    uint64_t base_interval_ms = 0;
    uint64_t heartbeat_interval_ms = 0;
    uint64_t launch_pause_ms = 0;
    uint64_t max_interval_ms = MAX_HEARTBEAT_INTERVAL_MS;
    WorkerTypeCounts queue_lengths;
    WorkerTypeCounts worker_limits;
    bool registered = false;
    bool version_check_running = false;  // set and cleared by the version-check guard only
    bool version_mismatch = false;       // while set, worker-limit replies are not applied
    bool plugins_synced = false;
    std::chrono::steady_clock::time_point next_stall_check;
    std::chrono::steady_clock::time_point next_priority_apply;
    uint64_t stall_check_interval_s = DEFAULT_STALL_CHECK_INTERVAL_S;
    bool stall_detector_enabled = false;
    std::map<std::string, StallMemoryEntry> stall_memory;
    // For the relay's resource figures: when this record was built (the
    // node's uptime) and the CPU reading of the last relay.
    std::chrono::steady_clock::time_point created;
    CpuTimeSample cpu_time_sample;
    // The running workers by id, each with its state and thread.
    WorkerRegistry workers;
};

// The initial values for `config` (pollInterval) and a copy of `paths`; the
// two instants count from `now`.
NodeRunState new_node_run_state(const NodeConfig& config, const RuntimePaths& paths,
                                std::chrono::steady_clock::time_point now);
NodeRunState new_node_run_state(const NodeConfig& config, const RuntimePaths& paths);

class SharedRunState {
  public:
    explicit SharedRunState(NodeRunState state) : state_(std::move(state)) {}

  private:
    friend class RunStateLock;
    std::mutex lock_;
    NodeRunState state_;
};

// The run state handle every thread holds.
using RunStateHandle = std::shared_ptr<SharedRunState>;

RunStateHandle share_run_state(NodeRunState state);

// The locked record; the lock is released when this goes out of scope.
class RunStateLock {
  public:
    explicit RunStateLock(SharedRunState& shared) : guard_(shared.lock_), state_(shared.state_) {}

    NodeRunState& operator*() { return state_; }
    NodeRunState* operator->() { return &state_; }

  private:
    std::unique_lock<std::mutex> guard_;
    NodeRunState& state_;
};

RunStateLock lock_run_state(const RunStateHandle& handle);

// Removes the finished workers from the registry and returns how many still
// run. Called with the run-state lock held.
size_t reap_and_count_running_workers(NodeRunState& state, const Logger& logger);

// Counts per worker type from a server reply: missing or non-number values
// give 0, fractions are cut toward zero and saturate at the 64-bit range.
WorkerTypeCounts worker_type_counts_from_json(const std::optional<Json>& value);

}  // namespace vornu
