/*
 * Computes the next reconnect delay and drops the node's registration from the run state, either
 * on a state the caller has locked or by taking the lock itself.
 */
#include "node/node_management/socket_link_state.h"

namespace vornu {

uint64_t next_reconnect_delay_ms(uint64_t current, bool auth_failed) {
    if (!auth_failed) return RECONNECT_DELAY_MS;
    // Checks before multiplying: 59999 gives 179997, while 70000 gives the 180000 cap instead of
    // 210000.
    if (current > (MAX_RECONNECT_DELAY_MS - 1) / 3) return MAX_RECONNECT_DELAY_MS;
    return current * 3;
}

void clear_link_state(NodeRunState& state) {
    state.plugins_synced = false;
    state.queue_lengths = WorkerTypeCounts{};
    state.worker_limits = WorkerTypeCounts{};
    state.registered = false;
}

void clear_link_state(const RunStateHandle& run_state) {
    // The lock is held until `state` is destroyed at the end of the function.
    auto state = lock_run_state(run_state);
    clear_link_state(*state);
}

}  // namespace vornu
