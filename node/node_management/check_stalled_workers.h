// Stalled-worker detection: cancels the item of a worker whose progress has
// not moved between two checks one interval apart.
//
// No thread of its own: the main loop and every heartbeat call it while
// holding the run-state lock, and it decides itself whether a check is due,
// so it compares at most once per `stall_check_interval_s`. A worker counts
// as stalled when two consecutive checks see the same file and exactly the
// same percentage; it is then cancelled with the cause "automatic". Only the
// monotonic clock counts; the wall clock plays no part.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

inline constexpr const char* STALL_CANCEL_CAUSE = "automatic";

// The registry's status list (finished workers removed first) and the cancel
// of one worker's item, on the run state the caller holds locked.
Json list_all_registered_workers(NodeRunState& state, const Logger& logger);
void cancel_registered_worker_item(NodeRunState& state, const std::string& id,
                                   const std::string& cause, const Logger& logger);

// The worker registry as the check sees it: the status of every worker in
// ascending id order (its `_id`, `file` and `percentage`), and the cancel of
// one worker's current item with a cause. Both get the locked run state.
struct StallCheckWorkers {
    std::function<Json(NodeRunState&, const Logger&)> list_all = list_all_registered_workers;
    std::function<void(NodeRunState&, const std::string& id, const std::string& cause,
                       const Logger&)>
        cancel_item = cancel_registered_worker_item;
};

// `now` plus `seconds`, or the clock's last instant when that cannot be held.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          uint64_t seconds);

void check_stalled_workers(NodeRunState& state, const Logger& logger,
                           const StallCheckWorkers& workers,
                           std::chrono::steady_clock::time_point now);

}  // namespace vornu
