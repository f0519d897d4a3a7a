// The body of every worker thread: ask the server for a task, run it through
// the job body of the worker's type, and again, until told to stop, marked
// idle, out of work, done with its priority file, or failed.
//
// Runs on its own unnamed thread with its own copies of the connection,
// configuration, directories and log handle. It reaches the rest of the node
// only through its state handle, whose lock it takes for one read or update
// at a time and never across a request, a sleep or a job body; it never
// touches the run state or the registry (ended workers are reaped there).
// Accessors of a poisoned state fail the thread, which the reap then reports.
#pragma once

#include <chrono>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/lifecycle/worker_job_bodies.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

inline constexpr const char* GET_NEW_TASK_PATH = "/api/v2/get-new-task";
inline constexpr std::chrono::milliseconds NO_TASK_PAUSE{200};
inline constexpr std::chrono::milliseconds FINISHED_TASK_PAUSE{1000};

struct WorkerLoopHooks {
    Sleeper sleep = real_sleep;
    WorkerJobBodies bodies = default_worker_job_bodies();
};

void run_worker_loop(const ServerConnection& connection, const NodeConfig& config,
                     const RuntimePaths& paths, const Logger& logger,
                     const WorkerStateHandle& state);
void run_worker_loop(const ServerConnection& connection, const NodeConfig& config,
                     const RuntimePaths& paths, const Logger& logger,
                     const WorkerStateHandle& state, const WorkerLoopHooks& hooks);

// {nodeID, workerID, workerType} and, for a priority file only,
// automation: {priorityFileId}.
Json get_new_task_request(const std::string& node_id, const std::string& worker_id,
                          const std::string& worker_type, const std::string& priority_file_id);

// A get-new-task reply: the kind, and the task object of a "newFile" reply.
struct GetNewTaskReply {
    std::string kind;
    std::optional<Json> task;
};

// The body must be one JSON array; an empty one is the kind
// "queueCompleted: empty task response".
Result<GetNewTaskReply> decode_get_new_task_reply(const std::string& body);

// Unmapped node: unless the library folder lies in the cache, publishes the
// job's translator list under `pathTranslators` of the environment
// configuration and creates the node-side folders of the two it adds.
Status prepare_unmapped_node_paths(const NodeConfig& config, const Json& task);

}  // namespace vornu
