// The worker-limit poll: after a delivered node relay the heartbeat asks the
// server how many workers of each type the node may run, how many items wait
// and which priority the media tools should get.
//
// The reply steers the worker scheduler and the heartbeat interval: the
// interval returns to `pollInterval` while some type has both a limit and a
// queue, and otherwise grows by 1 s per poll up to 16 s, so an idle node
// polls rarely. A failed poll zeroes the queue lengths (the limits stay); a
// reply that comes back after the connection was replaced is dropped; while
// the node's version does not match the server's, replies are not applied.
// Threads: runs on the heartbeat's thread; holds the run-state lock only for
// its tests and writes, never while the request is on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "node/node_management/heartbeat_context.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

inline constexpr const char* POLL_WORKER_LIMITS_PATH = "/api/v2/poll-worker-limits";
inline constexpr std::chrono::milliseconds POLL_WORKER_LIMITS_TIMEOUT{30000};
inline constexpr uint64_t HEARTBEAT_INTERVAL_STEP_MS = 1000;

// Applies one reply to the run state, unless the connection generation is no
// longer `generation`. The error is the text of a status outside 2xx.
Status apply_worker_limits_reply(uint16_t status, const std::string& body,
                                 const RunStateHandle& run_state, uint64_t generation);

// One poll. False when the node is not registered and synced (limits and
// queues zeroed, nothing sent): the heartbeat then ends. True otherwise,
// also after a failed poll.
bool poll_worker_limits(const HeartbeatContext& context);

}  // namespace vornu
