// Where a transcode item meets the flow runner: whether the item is a flow
// item, and one turn of its flow.
//
// A turn reads the item's flow state from its staged record, finds the
// plugin that follows the newest recorded run, checks and scans that
// plugin's input, runs the plugin in the plugin runner, records the run and
// writes the state back. Nothing of the flow stays in memory between turns
// but the source scan. A failed plugin goes to the error path; a turn without
// a next plugin completes the job. Plain functions; the turn blocks the
// worker thread, and the runner's messages reach the worker state from the
// threads that serve the runner's calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/workers/flows/flow_source_file.h"
#include "node/workers/flows/flow_turn_outcome.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

// How often, and how far apart, a flow state that is not two lists is read.
inline constexpr int FLOW_STATE_READS = 20;
inline constexpr std::chrono::seconds FLOW_STATE_READ_PAUSE{1};

// True when outObj's `workerGenus` is exactly "flow"; else the boolean at
// "/decisionMaker/settingsFlows" of the library settings; else false.
bool is_flow_job(const Json& out_obj, const Json& library_settings);

// One turn (`turn` counts from 1). The item object's "lastCompletedCacheFile"
// is replaced when the plugin produced a new working file; `scan_cache`
// stays with the caller across the turns of one job. Every failure of the
// flow is reported to the server and comes back as an outcome; the errors
// are those of saving the flow state, ending the item and completion.
// `sleep` makes the waits: between reads of a malformed flow state, between
// download attempts of the plugin's input, and those of completion.
Result<FlowTurnOutcome> run_flow_plugins(const WorkerJobContext& context, const Json& task,
                                         Json& item, const Json& library_settings, uint64_t turn,
                                         const Json& user_variables, FlowScanCache& scan_cache,
                                         const Sleeper& sleep = real_sleep);

}  // namespace vornu
