// What a job body receives besides the task: the worker's own copies of the
// connection, configuration, directories and log handle, its state handle,
// id and type. Built once per worker thread and lent to each job body call;
// the body keeps nothing of it.
#pragma once

#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

struct WorkerJobContext {
    ServerConnection connection;
    NodeConfig nodeConfig;
    RuntimePaths runtimePaths;
    Logger logger;
    WorkerStateHandle workerState;
    std::string workerId;
    std::string workerType;
    bool logWorkerVerdictTranscodeNotRequired = false;
    // The waits of a job's steps (the pause before a deletion); the worker
    // loop hands on its own sleeper, so tests skip them.
    Sleeper pause = real_sleep;
};

// The context one item's body works with: the item's requests to the server
// stop repeating once the worker is asked to stop, so a server that keeps
// failing them cannot hold up the item's cancel.
inline WorkerJobContext item_job_context(WorkerJobContext context) {
    add_retry_stop(context.connection, stop_requested_check(context.workerState));
    return context;
}

}  // namespace vornu
