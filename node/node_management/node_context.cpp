/*
 * Implements the lock-guarded registration instant, builds a NodeContext with a fresh shared
 * counter and time, and raises that counter without wrapping.
 */
#include "node/node_management/node_context.h"

#include <utility>

namespace vornu {

void LastRegistrationTime::set(std::chrono::steady_clock::time_point at) {
    std::lock_guard guard(lock_);
    at_ = at;
}

std::chrono::steady_clock::time_point LastRegistrationTime::get() const {
    std::lock_guard guard(lock_);
    return at_;
}

NodeContext new_node_context(ServerConnection connection, NodeConfig config, RuntimePaths paths,
                             Logger logger, RunStateHandle run_state,
                             SeededWorkerLimits seeded_worker_limits, bool force_polling) {
    NodeContext context;
    context.connection = std::move(connection);
    context.config = std::move(config);
    context.paths = std::move(paths);
    context.logger = std::move(logger);
    context.run_state = std::move(run_state);
    context.registration_count = std::make_shared<std::atomic<uint64_t>>(0);
    // The first registration time is the real clock's now at construction.
    context.last_registration =
        std::make_shared<LastRegistrationTime>(std::chrono::steady_clock::now());
    context.seeded_worker_limits = std::move(seeded_worker_limits);
    context.force_polling = force_polling;
    return context;
}

uint64_t raise_registration_count(std::atomic<uint64_t>& counter) {
    uint64_t count = counter.load();
    // On failure compare_exchange_weak reloads `count`, so the loop retries from the current
    // value; it stops at UINT64_MAX instead of wrapping to 0.
    while (count != UINT64_MAX && !counter.compare_exchange_weak(count, count + 1)) {
    }
    // Example: a counter at 5 becomes 6 and 6 is returned; a counter at UINT64_MAX is left as it
    // is and UINT64_MAX is returned.
    return count == UINT64_MAX ? count : count + 1;
}

}  // namespace vornu
