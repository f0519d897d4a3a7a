/*
 * Detects workers whose progress has not moved and cancels their items, working on the run state
 * the caller holds locked. check_stalled_workers schedules itself through `next_stall_check` and
 * reads the worker list through a StallCheckWorkers object. It keeps, in `stall_memory`, the file
 * and percentage last seen for each worker id. The two registry wrappers are the default functions
 * of StallCheckWorkers.
 */
#include "node/node_management/check_stalled_workers.h"

#include <set>
#include <vector>

#include "node/workers/state/worker_stop_requests.h"

namespace vornu {

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          uint64_t seconds) {
    using Clock = std::chrono::steady_clock;
    // Example: if the clock's maximum lies 10.7 s after `now`, room_s truncates to 10, so any
    // seconds of 10 or more return the maximum and 9 returns now + 9 s.
    const auto room = Clock::time_point::max() - now;
    const auto room_s = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    if (room_s < 0 || seconds >= static_cast<uint64_t>(room_s)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

Json list_all_registered_workers(NodeRunState& state, const Logger& logger) {
    return list_workers_json(state.workers, "all", logger);
}

void cancel_registered_worker_item(NodeRunState& state, const std::string& id,
                                   const std::string& cause, const Logger& logger) {
    cancel_worker_item(state.workers, id, cause, logger);
}

namespace {

// A field missing from the status leaves the file empty or the percentage at 0.
struct WorkerShown {
    std::string id;
    std::string file;
    double percentage = 0;
};

// A list that is not an array gives no workers; entries that are not objects or lack a string
// `_id` are skipped.
std::vector<WorkerShown> read_workers(const Json& list) {
    std::vector<WorkerShown> workers;
    if (!list.is_array()) return workers;
    for (const Json& status : list) {
        if (!status.is_object()) continue;
        const auto id = status.find("_id");
        if (id == status.end() || !id->is_string()) continue;
        WorkerShown shown{id->get<std::string>(), "", 0.0};
        if (const auto file = status.find("file"); file != status.end() && file->is_string()) {
            shown.file = file->get<std::string>();
        }
        if (const auto pct = status.find("percentage"); pct != status.end() && pct->is_number()) {
            shown.percentage = pct->get<double>();
        }
        workers.push_back(std::move(shown));
    }
    return workers;
}

}  // namespace

void check_stalled_workers(NodeRunState& state, const Logger& logger,
                           const StallCheckWorkers& workers,
                           std::chrono::steady_clock::time_point now) {
    // An interval of 0 is treated as unset and replaced by the default before the deadline is
    // computed.
    if (state.stall_check_interval_s == 0) {
        state.stall_check_interval_s = DEFAULT_STALL_CHECK_INTERVAL_S;
    }
    if (now < state.next_stall_check) return;
    // The deadline advances even while detection is disabled, so a run state that turns it on
    // waits for the next due time.
    state.next_stall_check = saturating_deadline(now, state.stall_check_interval_s);
    if (!state.stall_detector_enabled) return;

    const std::vector<WorkerShown> shown = read_workers(workers.list_all(state, logger));
    std::set<std::string> current;
    for (const auto& worker : shown)
        current.insert(worker.id);
    // Memory of workers no longer listed is dropped, so a returning id is compared from scratch.
    std::erase_if(state.stall_memory,
                  [&](const auto& entry) { return current.count(entry.first) == 0; });

    std::vector<std::string> stalled;
    for (const auto& worker : shown) {
        StallMemoryEntry& memory =
            state.stall_memory.try_emplace(worker.id, StallMemoryEntry{"old", -1.0}).first->second;
        // Example: seen at file a, 40%, then at a, 40% is a stall; a then b restarts the memory; a
        // at 40% then a at 41% only updates the percentage.
        if (memory.file != worker.file) {
            memory = StallMemoryEntry{worker.file, worker.percentage};
        } else if (memory.percentage != worker.percentage) {
            memory.percentage = worker.percentage;
        } else {
            stalled.push_back(worker.id);
        }
    }
    // Cancelled after the comparison loop, which holds references into `stall_memory` that the
    // erase would invalidate. The erase means a worker still showing the same values next time is
    // recorded again, not cancelled twice in a row.
    for (const auto& id : stalled) {
        write_log(logger, "ERROR", "Worker " + id + " has stalled, cancelling");
        state.stall_memory.erase(id);
        workers.cancel_item(state, id, STALL_CANCEL_CAUSE, logger);
    }
}

}  // namespace vornu
