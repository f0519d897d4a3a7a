/*
 * Decides what an undelivered node relay leads to: a warning only, or dropping the node's
 * registration and asking the socket link for a new connection. handle_relay_failure raises the
 * shared failure count and zeroes the queue lengths while holding both the run-state lock and the
 * failure-count lock. It then picks one of three cases: a grace warning, a retry warning, or a
 * reconnect. The reconnect case goes through switch_to_reconnect_loop, and the request is sent on
 * the channel only after both locks are released.
 */
#include "node/node_management/relay_failures.h"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "core/tray_status.h"

namespace vornu {

// `state` must be the object behind an already held run-state lock; the fields it clears are the
// same ones clear_link_state clears.
void switch_to_reconnect_loop(std::string_view message, NodeRunState& state, const Logger& logger) {
    log_warn(logger,
             fmt::format("{}; switching to startup-style reconnect loop and retrying indefinitely",
                         message));
    state.plugins_synced = false;
    state.queue_lengths = WorkerTypeCounts{};
    state.worker_limits = WorkerTypeCounts{};
    state.registered = false;
    report_tray_status(std::nullopt, false);
}

void handle_relay_failure(const HeartbeatContext& context, bool rejected) {
    bool reconnect = false;
    {
        // Always take the run-state lock first and the failure lock second; both guards end at the
        // closing brace, before the send below.
        auto state = lock_run_state(context.run_state);
        std::lock_guard failures(context.relay_failures->lock);
        const auto registered_at = context.last_registration->get();
        uint32_t& count = context.relay_failures->count;
        // Saturates instead of wrapping, so a very long outage never brings the count back to 0.
        if (count != UINT32_MAX) ++count;
        state->queue_lengths = WorkerTypeCounts{};

        if (rejected) {
            switch_to_reconnect_loop("Server rejected node relay update, forcing socket reconnect",
                                     *state, context.logger);
            reconnect = true;
        } else {
            const auto now = context.hooks.now();
            // A registration time later than `now` counts as zero elapsed, so the subtraction
            // never goes negative.
            const auto since = now > registered_at ? now - registered_at
                                                   : std::chrono::steady_clock::duration::zero();
            // Example: a registration 120 s ago gives since = 120 s and remaining = 180000 ms, so
            // the failure only warns.
            const auto remaining = since >= RELAY_FAILURE_GRACE
                                       ? std::chrono::milliseconds::zero()
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             RELAY_FAILURE_GRACE - since);
            if (remaining.count() > 0) {
                // Rounds up to whole seconds: 1500 ms gives 2 and 1 ms gives 1, so a warning never
                // shows 0 s.
                const auto seconds = (remaining.count() + 999) / 1000;
                log_warn(
                    context.logger,
                    fmt::format("Node relay heartbeat failed ({} consecutive failures), server "
                                "startup/reconnect grace has {}s remaining",
                                count, seconds));
            } else if (count >= RELAY_FAILURES_BEFORE_RECONNECT) {
                // The count keeps growing during grace, so the first failure after grace can
                // reconnect at once if three or more failures came before it.
                switch_to_reconnect_loop(
                    fmt::format("Lost contact with server during node relay heartbeat ({} "
                                "consecutive failures), forcing socket reconnect",
                                count),
                    *state, context.logger);
                reconnect = true;
            } else {
                log_warn(context.logger,
                         fmt::format("Node relay heartbeat failed ({}/{}), retrying", count,
                                     RELAY_FAILURES_BEFORE_RECONNECT));
            }
        }
    }
    // Sending outside both locks keeps the link thread, woken by this message, from blocking on
    // locks this thread still holds.
    if (reconnect) context.reconnect.send();
}

}  // namespace vornu
