// The worker scheduler and the worker-running check, each run by a thread of
// the start-up every 2 s and every 10 s.
//
// Not available in this build: no worker is ever launched. Each function
// logs once per process that it is not available and does nothing else.
#pragma once

#include "core/logger.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"

namespace vornu {

void schedule_workers(const RunStateHandle& run_state, const ServerConnection& connection,
                      const NodeConfig& config, const Logger& logger);

void check_if_worker_running(const RunStateHandle& run_state, const Logger& logger);

}  // namespace vornu
