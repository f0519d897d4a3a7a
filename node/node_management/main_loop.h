// The main loop: what the main thread does once the node has started.
//
// It starts the heartbeat watchdog on a thread of its own, runs the
// stalled-worker check once, then for ever sleeps the current heartbeat
// interval (read afresh before every sleep, so the poll's changes apply at
// the next one) and runs one heartbeat. The first heartbeat therefore starts
// one interval after the loop starts. After each heartbeat, memory freed
// since a large reply or event is given back (memory_return.h). Never returns.
#pragma once

#include "node/node_management/heartbeat_context.h"

namespace vornu {

// Starts the watchdog with a copy of `context`; an unnamed thread that cannot
// be started throws "failed to spawn thread".
void start_heartbeat_watchdog(const HeartbeatContext& context);

// The loop itself, without the watchdog.
[[noreturn]] void run_heartbeat_loop(const HeartbeatContext& context);

// The watchdog, the first stalled-worker check, then the loop.
[[noreturn]] void run_main_loop(const HeartbeatContext& context);

}  // namespace vornu
