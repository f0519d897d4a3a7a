// The worker registry: the node's running workers by id, each with its state
// handle and its thread, and the reads of all of them as status JSON.
//
// The registry lives in the node's run state and is read and changed only
// under the run-state lock, which the callers hold; nothing here takes it.
// While it is held the operations lock one worker's state at a time. Worker
// threads are never waited for while they run: the reap joins only threads
// that have already finished.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/thread_handler.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

struct WorkerEntry {
    WorkerStateHandle state;
    ThreadHandle thread;
};

// Ordered by the bytes of the id (std::string compares as unsigned char).
using WorkerRegistry = std::map<std::string, WorkerEntry>;

// Registers the entry; one already under the id is replaced and its thread
// left to run on.
void insert_worker_entry(WorkerRegistry& registry, const std::string& id, WorkerEntry entry);

// Removes the workers whose threads have ended; ERROR "Worker {} panicked"
// for a thread that ended by a failure.
void reap_finished_workers(WorkerRegistry& registry, const Logger& logger);

// One worker's JSON, written while its state lock is held.
using WorkerStatusWriter = std::function<Json(const WorkerRuntimeState&)>;

// Workers by id with their state handles, in registry order.
using WorkerStateList = std::vector<std::pair<std::string, WorkerStateHandle>>;

// Reaps, then the registered workers' state handles: what a caller needs to
// write their JSON after releasing the run-state lock.
WorkerStateList registered_worker_states(WorkerRegistry& registry, const Logger& logger);

// {id: write(state)} in list order, each worker under its own lock; a worker
// whose lock is poisoned is left out. Needs no run-state lock.
Json write_workers_json(const WorkerStateList& workers, const WorkerStatusWriter& write);

// Reaps, then {id: WorkerStatusJson} in registry order (or what `write`
// makes of each state); a worker whose state lock is poisoned is left out.
Json snapshot_workers_json(WorkerRegistry& registry, const Logger& logger);
Json snapshot_workers_json(WorkerRegistry& registry, const Logger& logger,
                           const WorkerStatusWriter& write);

// The snapshot's values whose `workerType` equals the filter, or all of them
// for "all", as a JSON array in registry order.
Json list_workers_json(WorkerRegistry& registry, const std::string& filter, const Logger& logger);

// The non-empty text `jobId`s of the workers' jobs, in registry order; a
// worker whose state lock is poisoned is left out. The cache cleaner keeps
// these jobs' files whatever the server's staged list says.
std::vector<std::string> running_job_ids(const WorkerRegistry& registry);

}  // namespace vornu
