// What a job step receives besides the task: the worker's copies of the
// server connection, configuration, paths and log handle, the shared handle
// of its runtime state, and who it is. Built once per worker thread and
// borrowed by each step for one call; only the state behind the handle is
// shared with other threads (under its own lock).
#pragma once

#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/worker_runtime_state.h"

namespace vornu {

struct WorkerJobContext {
    ServerConnection connection;
    NodeConfig nodeConfig;
    RuntimePaths runtimePaths;
    Logger logger;
    WorkerStateHandle workerState;
    std::string workerId;
    std::string workerType;  // "transcodecpu", "transcodegpu", "healthcheckcpu", "healthcheckgpu"
    bool logWorkerVerdictTranscodeNotRequired = false;
};

}  // namespace vornu
