/*
 * Builds the node's shared run-state record, guards it with one mutex and reads per-type worker
 * counts out of server replies. new_node_run_state fills the record from the config and a start
 * instant. share_run_state moves it into a SharedRunState. Every later reader or writer goes
 * through lock_run_state, whose RunStateLock holds the mutex for as long as it lives.
 * worker_type_counts_from_json turns each JSON number kind into an int64 through count_from_json.
 */
#include "node/node_management/node_run_state.h"

#include <cmath>
#include <limits>

namespace vornu {
namespace {

// Takes the value as is when it is a signed integer, clamps unsigned values above INT64_MAX,
// truncates floats, and gives 0 for a missing key or any non-number. Unsigned is excluded on the
// signed branch because the JSON type also reports unsigned values as integers; for example,
// unsigned 2^64-1 gives INT64_MAX.
int64_t count_from_json(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<int64_t>();
    if (found->is_number_unsigned()) {
        const uint64_t value = found->get<uint64_t>();
        const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return value > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
    }
    if (found->is_number_float()) {
        const double value = std::trunc(found->get<double>());
        // NaN survives trunc and cannot be cast, so it becomes 0. Infinities are caught by the two
        // range checks below.
        if (std::isnan(value)) return 0;
        // 2^63 is exactly representable; anything at or above it saturates.
        if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        // -2^63 is exactly INT64_MIN, so this bound loses nothing; for example, -3.7 truncates to
        // -3 and falls through to the cast.
        if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(value);
    }
    return 0;
}

}  // namespace

NodeRunState new_node_run_state(const NodeConfig& config, const RuntimePaths& paths,
                                std::chrono::steady_clock::time_point now) {
    NodeRunState state;
    state.runtime_paths = clone_runtime_paths(paths);
    state.base_interval_ms = config.pollInterval;
    // The heartbeat starts at the base interval; the worker-limit poll later grows it or resets it
    // to this base.
    state.heartbeat_interval_ms = config.pollInterval;
    const uint64_t pause = 500;
    // pollInterval plus 500 ms, saturating instead of wrapping; for example, 1000 gives 1500.
    state.launch_pause_ms = config.pollInterval > std::numeric_limits<uint64_t>::max() - pause
                                ? std::numeric_limits<uint64_t>::max()
                                : config.pollInterval + pause;
    // The first stall check is due at once, while the first priority apply waits one
    // PRIORITY_APPLY_INTERVAL.
    state.next_stall_check = now;
    state.next_priority_apply = now + PRIORITY_APPLY_INTERVAL;
    state.created = now;
    return state;
}

NodeRunState new_node_run_state(const NodeConfig& config, const RuntimePaths& paths) {
    return new_node_run_state(config, paths, std::chrono::steady_clock::now());
}

RunStateHandle share_run_state(NodeRunState state) {
    return std::make_shared<SharedRunState>(std::move(state));
}

RunStateLock lock_run_state(const RunStateHandle& handle) {
    // Dereferences the handle, so it must not be null; the mutex stays held until the returned
    // lock is destroyed.
    return RunStateLock(*handle);
}

size_t reap_and_count_running_workers(NodeRunState& state, const Logger& logger) {
    reap_finished_workers(state.workers, logger);
    return state.workers.size();
}

WorkerTypeCounts worker_type_counts_from_json(const std::optional<Json>& value) {
    WorkerTypeCounts counts;
    // A missing reply or a non-object one gives all four counts as 0.
    if (!value || !value->is_object()) return counts;
    counts.healthcheckcpu = count_from_json(*value, "healthcheckcpu");
    counts.healthcheckgpu = count_from_json(*value, "healthcheckgpu");
    counts.transcodecpu = count_from_json(*value, "transcodecpu");
    counts.transcodegpu = count_from_json(*value, "transcodegpu");
    return counts;
}

}  // namespace vornu
