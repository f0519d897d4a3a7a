/*
 * Runs on the watchdog's thread: on each wake it measures how long ago the last heartbeat started
 * and, when that is past the limit and no heartbeat is running, records a new start and runs one
 * heartbeat itself.
 */
#include "node/node_management/heartbeat_watchdog.h"

#include <fmt/format.h>

#include "node/node_management/heartbeat.h"

namespace vornu {
namespace {

std::chrono::steady_clock::duration since_last_heartbeat(const HeartbeatContext& context) {
    const auto last = context.last_heartbeat->get();
    const auto now = context.hooks.now();
    // A clock reading that is not past the recorded start gives zero, so a start set after `now`
    // was read never yields a negative age.
    return now > last ? now - last : std::chrono::steady_clock::duration::zero();
}

}  // namespace

bool check_heartbeat_watchdog(const HeartbeatContext& context) {
    if (since_last_heartbeat(context) <= HEARTBEAT_STALE_LIMIT) return false;
    // Example: last start 200 s ago with nothing running passes both checks and runs a heartbeat;
    // the same age with the main loop's heartbeat in flight returns false.
    if (context.heartbeat_running->load()) return false;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_last_heartbeat(context)).count();
    log_error(context.logger,
              fmt::format("Heartbeat watchdog: no heartbeat for {}s, triggering heartbeat loop",
                          seconds));
    // The start is recorded before running, so the next wake measures its age from this trigger.
    context.last_heartbeat->set(context.hooks.now());
    run_heartbeat(context);
    return true;
}

void run_heartbeat_watchdog(HeartbeatContext context) {
    while (true) {
        context.hooks.sleep(HEARTBEAT_WATCHDOG_PERIOD);
        check_heartbeat_watchdog(context);
    }
}

}  // namespace vornu
