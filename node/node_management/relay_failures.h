// Relay failure recovery: what the heartbeat does when the node relay was not
// delivered.
//
// Failures in a row are counted (a delivered relay alone resets the count).
// For 300 s after each registration a failure only warns, so a server that is
// still starting is given time; after that, the third failure in a row, or at
// once a server that says it does not know this node, drops the node's
// registration and asks the socket link for a fresh connection, which
// registers the node anew. A forced reconnect does not reset the count.
// Threads: runs on whichever thread runs the heartbeat; takes the run-state
// lock, then the failure count's, and sends on the reconnect-request channel
// only after releasing both.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/logger.h"
#include "node/node_management/heartbeat_context.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

inline constexpr std::chrono::seconds RELAY_FAILURE_GRACE{300};
inline constexpr uint32_t RELAY_FAILURES_BEFORE_RECONNECT = 3;

// `rejected`: the server answered that this node is not registered.
void handle_relay_failure(const HeartbeatContext& context, bool rejected);

// Drops the registration in the locked run state (plugins unsynced, limits
// and queues 0, not registered), logs why and tells the tray.
void switch_to_reconnect_loop(std::string_view message, NodeRunState& state, const Logger& logger);

}  // namespace vornu
