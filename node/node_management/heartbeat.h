// One heartbeat: keeps the server informed and the node's view of the server
// current.
//
// It runs the stalled-worker check; only while the node is registered and its
// plugins are synced does it post the node relay, only after a delivered
// relay does it poll the worker limits, and then, once a minute, it reaps the
// finished workers and applies the server's process priority to the node's
// running ffmpeg and HandBrakeCLI processes. A failed relay goes to the
// failure recovery. Whatever the heartbeat throws is caught, logged, counted
// as a relay failure, and never ends the calling loop.
// Threads: the main loop and the watchdog both call run_heartbeat; the shared
// heartbeat-running flag lets one run at a time and makes the other return at
// once. The run-state lock is never held while a request is on the wire.
#pragma once

#include <string>

#include "core/logger.h"
#include "node/node_management/heartbeat_context.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

void run_heartbeat(const HeartbeatContext& context);

// Reaps the finished workers, then sets `priority` on the encoders unless it
// is empty or exactly "normal" or no worker runs. Called with the run state
// locked.
void apply_process_priority(const std::string& priority, NodeRunState& state, const Logger& logger,
                            const HeartbeatHooks& hooks);

}  // namespace vornu
