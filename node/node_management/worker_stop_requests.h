// Stop requests from the server to one worker: kill the worker, or cancel
// its current item with a cause.
//
// Called with the run-state lock held (the registry of running workers lives
// in the run state). The worker registry is not part of this build yet, so no
// id names a running worker: every request is dropped without a log line and
// reported as not delivered, as for an unknown id.
#pragma once

#include <string>

#include "core/logger.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

// True when a running worker with that id got ["suicide"].
bool kill_worker(NodeRunState& state, const std::string& worker_id, const Logger& logger);

// True when a running worker got ["exitThread", cause].
bool cancel_worker_item(NodeRunState& state, const std::string& worker_id, const std::string& cause,
                        const Logger& logger);

}  // namespace vornu
