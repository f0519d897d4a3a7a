// Where a transcode item meets the flow runner: whether the item is a flow
// item, the loading of its flow (get_flow_plugins.h) and the run of one flow
// turn.
//
// Running a flow is not part of this build yet: a turn answers with
// FLOW_EXECUTION_UNAVAILABLE, so a flow item ends as a transcode error once
// its flow is loaded and stored, and nothing pretends to run a flow. Plain
// functions; worker thread.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/get_flow_plugins.h"
#include "node/workers/worker_job_context.h"

namespace vornu {

inline constexpr const char* FLOW_EXECUTION_UNAVAILABLE = "Flow execution is not available yet";

// True when outObj's `workerGenus` is exactly "flow"; else the boolean at
// "/decisionMaker/settingsFlows" of the library settings; else false.
bool is_flow_job(const Json& out_obj, const Json& library_settings);

struct FlowTurnOutcome {
    bool continue_flow = false;
    bool clean_cache_folder = false;
};

// One turn of the flow; `scan_cache` stays with the caller across turns.
Result<FlowTurnOutcome> run_flow_plugins(const WorkerJobContext& context, const Json& task,
                                         const Json& out_obj, const Json& library_settings,
                                         uint32_t run, const Json& variables, Json& scan_cache);

}  // namespace vornu
