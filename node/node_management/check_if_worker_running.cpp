/*
 * Holds the scheduling pass and the tray check. A process-wide atomic flag lets only one pass run
 * at a time, and a guard clears the flag on every exit path. For each worker type the pass locks
 * the run state twice. The first lock decides whether a launch is wanted. After the launch
 * settings are read unlocked, the second lock rechecks the counts, launches and adjusts the idle
 * marks, since other threads may change the workers in between. The pause after a launch is taken
 * with the lock released.
 */
#include "node/node_management/check_if_worker_running.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/tray_status.h"

namespace vornu {
namespace {

// Process-wide, so passes started from any thread exclude each other.
std::atomic<bool> scheduler_busy{false};

// Clears the busy flag however the pass ends.
class BusyGuard {
  public:
    // Runs on every return, including the early returns taken when the node stops being ready.
    ~BusyGuard() { scheduler_busy.store(false, std::memory_order_release); }
};

bool ready(const NodeRunState& state) {
    return state.registered && state.plugins_synced;
}

// The type's workers that count against its limit.
Json counted_workers(NodeRunState& state, const std::string& worker_type, const Logger& logger) {
    Json list = list_workers_json(state.workers, worker_type, logger);
    drop_limit_bypassing_workers(list);
    return list;
}

double percentage_of(const Json& status) {
    const auto found = status.find("percentage");
    // A missing, non-numeric or NaN percentage counts as 0; a NaN would break the strict ordering
    // the sort needs.
    if (found == status.end() || !found->is_number()) return 0;
    const double value = found->get<double>();
    return std::isnan(value) ? 0 : value;
}

void set_idle(NodeRunState& state, const Json& status, bool idle) {
    const auto id = status.find("_id");
    // Entries without a string _id, or with no matching worker in the map, are skipped silently.
    if (id == status.end() || !id->is_string()) return;
    const auto entry = state.workers.find(id->get<std::string>());
    if (entry == state.workers.end()) return;
    WorkerStatusUpdate update;
    update.idle = idle;
    update_worker_status(entry->second.state, update);
}

}  // namespace

int64_t count_for_worker_type(const WorkerTypeCounts& counts, const std::string& worker_type) {
    if (worker_type == "transcodecpu") return counts.transcodecpu;
    if (worker_type == "transcodegpu") return counts.transcodegpu;
    if (worker_type == "healthcheckcpu") return counts.healthcheckcpu;
    if (worker_type == "healthcheckgpu") return counts.healthcheckgpu;
    return 0;
}

// Input that is not an array is left untouched. Only a boolean true bypasses; a string "true" or
// the number 1 keeps the worker counted.
void drop_limit_bypassing_workers(Json& list) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (auto& status : list) {
        const auto bypass = status.is_object() ? status.find("bypassWorkerLimits") : status.end();
        if (status.is_object() && bypass != status.end() && bypass->is_boolean() &&
            bypass->get<bool>())
            continue;
        kept.push_back(std::move(status));
    }
    list = std::move(kept);
}

void schedule_workers(const RunStateHandle& run_state, const ServerConnection& connection,
                      const NodeConfig& config, const Logger& logger) {
    schedule_workers(run_state, connection, config, logger, SchedulerHooks{});
}

void schedule_workers(const RunStateHandle& run_state, const ServerConnection& connection,
                      const NodeConfig& config, const Logger& logger, const SchedulerHooks& hooks) {
    // exchange returns the old value. True means another pass holds the flag, so this one leaves
    // before the guard exists and leaves the flag set.
    if (scheduler_busy.exchange(true)) return;
    BusyGuard busy;
    WorkerLaunchContext launch_context{connection, config, logger};
    // Types are visited in WORKER_TYPES order, so the transcode types get their launch, and its
    // pause, before the health checks in the same pass.
    for (const std::string worker_type : WORKER_TYPES) {
        bool wanted = false;
        {
            auto state = lock_run_state(run_state);
            if (!ready(*state)) return;
            const auto count =
                static_cast<int64_t>(counted_workers(*state, worker_type, logger).size());
            // Example: limit 3, two counted workers and five queued items give one free slot, so a
            // launch is wanted.
            wanted = count_for_worker_type(state->worker_limits, worker_type) - count > 0 &&
                     count_for_worker_type(state->queue_lengths, worker_type) > 0;
        }
        std::optional<WorkerLaunchSettings> settings;
        // Settings are read without the lock, so the state may change before it is locked again,
        // hence the recheck below.
        if (wanted) settings = hooks.read_settings(connection, logger);

        bool launched = false;
        uint64_t pause_ms = 0;
        {
            auto state = lock_run_state(run_state);
            // Registration or plugin sync may have been lost while the state was unlocked.
            if (!ready(*state)) return;
            Json counted = counted_workers(*state, worker_type, logger);
            std::vector<Json> list(counted.begin(), counted.end());
            // The stable sort puts the furthest-along workers first, and ties keep their listing
            // order.
            std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
                return percentage_of(a) > percentage_of(b);
            });
            const int64_t limit = count_for_worker_type(state->worker_limits, worker_type);
            const auto count = static_cast<int64_t>(list.size());
            const int64_t free = limit - count;
            // settings is empty when the first phase wanted no launch, so a slot freed in between
            // is not used in this pass.
            if (settings && free > 0 &&
                count_for_worker_type(state->queue_lengths, worker_type) > 0) {
                // A failed launch has logged why; there is no worker to wait for.
                launched = hooks
                               .launch(*state, worker_type, WorkerLaunchRequest{}, launch_context,
                                       *settings)
                               .ok();
            }
            // Every counted worker is first marked not idle, so workers idled by an earlier pass
            // are released once the node is back within its limit.
            for (const Json& status : list)
                set_idle(*state, status, false);
            if (free < 0) {
                // Example: limit 2 with five workers gives a surplus of 3, so the three with the
                // highest percentage are marked idle; a negative limit marks every counted worker
                // idle.
                const auto surplus = static_cast<size_t>(limit < 0 ? count : count - limit);
                for (size_t i = 0; i < surplus; ++i)
                    set_idle(*state, list[i], true);
            }
            // Read under the lock and used only after the lock is released.
            pause_ms = state->launch_pause_ms;
        }
        if (launched) {
            // Clamps the unsigned pause to the largest milliseconds count, so the conversion
            // cannot wrap to a negative value.
            constexpr auto longest =
                static_cast<uint64_t>(std::chrono::milliseconds::max().count());
            hooks.sleep(std::chrono::milliseconds(std::min(pause_ms, longest)));
        }
    }
}

void check_if_worker_running(const RunStateHandle& run_state, const Logger& logger) {
    bool busy = false;
    bool connected = false;
    {
        auto state = lock_run_state(run_state);
        // Any worker, including one that bypasses the limits, makes the tray show the node as
        // busy.
        busy = !list_workers_json(state->workers, "all", logger).empty();
        connected = state->registered;
    }
    report_tray_status(busy, connected);
}

}  // namespace vornu
