// Stop requests to one worker: the server's kill and cancel, and the stalled-
// worker check's cancel, left in the worker's state for its thread to obey.
//
// Called with the run-state lock held (the registry lives in the run state);
// each locks the one worker's state briefly. A request for an unknown worker,
// or one whose thread has ended, is dropped without a log line.
#pragma once

#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "node/workers/state/worker_registry.h"

namespace vornu {

// ["suicide"]: true when the worker got the kill request.
bool kill_worker(WorkerRegistry& registry, const std::string& worker_id, const Logger& logger);

// ["exitThread", cause]: true when the worker got the cancel request.
bool cancel_worker_item(WorkerRegistry& registry, const std::string& worker_id,
                        const std::string& cause, const Logger& logger);

// A message is a JSON array whose first item names it: "suicide" or
// "exitThread" (with an optional cause text). True when a request was stored.
bool send_worker_message(WorkerRegistry& registry, const std::string& worker_id,
                         const Json& message, const Logger& logger);

// Stores the request (replacing a pending one) and sets the status; false for
// a missing worker (WARN) or a poisoned state (nothing stored).
bool deliver_kill_request(WorkerRegistry& registry, const std::string& worker_id,
                          WorkerKillKind kind, const std::string& cause, const std::string& status,
                          const Logger& logger);

}  // namespace vornu
