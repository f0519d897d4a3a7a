// The heartbeat watchdog: makes sure heartbeats do not stop.
//
// Its own thread wakes every 120 s; when no heartbeat is running and the
// last one started more than 180 s ago (the main thread is stuck somewhere
// else), it logs so and runs one itself. The shared heartbeat-running flag
// keeps it from running beside the main loop's heartbeat. Time comes from the
// context's hooks, so tests drive it with their own clock and pauses.
#pragma once

#include <chrono>

#include "node/node_management/heartbeat_context.h"

namespace vornu {

inline constexpr std::chrono::seconds HEARTBEAT_WATCHDOG_PERIOD{120};
inline constexpr std::chrono::seconds HEARTBEAT_STALE_LIMIT{180};

// One wake of the watchdog, after its pause; true when it ran a heartbeat.
bool check_heartbeat_watchdog(const HeartbeatContext& context);

// The watchdog thread's body: for ever, pause the period, then check.
[[noreturn]] void run_heartbeat_watchdog(HeartbeatContext context);

}  // namespace vornu
