// The flow error path: a failed flow plugin either leaves through its "err1"
// edge or hands over to its flow's "On Flow Error" plugin (a recorded run, the
// plugin itself is not run), or the item ends as failed. fail_flow_item is the
// common failed end of a flow item. Plain functions; worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/flows/flow_turn_outcome.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

// Unless `is_automation`, "tErr" on its own thread; then the item end
// "transcodeError" with the job log as staged log.
Status fail_flow_item(const WorkerJobContext& context, const Json& library_file, const Json& job,
                      const Json& last_completed_cache_file, const std::string& job_log,
                      bool is_automation);

// A failed plugin run: the runner's message and, when its reply had them,
// the details (their "flowPluginVariables" are the variables the plugin had).
struct FlowPluginFailure {
    std::string message;
    std::optional<Json> details;
};

struct FlowErrorPathInput {
    const Json& libraryFile;
    const Json& job;
    const Json& lastCompletedCacheFile;
    Json& handler;              // receives the recorded run
    const Json& failingState;   // the plugin that failed
    const Json& previousState;  // the plugin the turn continued from
    std::string inputFile;      // the failing plugin's input, as runs record it
    std::string fileId;         // the staged item
    uint64_t turn = 1;
    FlowPluginFailure failure;
};

// (true, false) once the follow-up run is recorded and saved; (false, true)
// once the item is ended as failed; else the error of the save or the end.
Result<FlowTurnOutcome> handle_flow_plugin_error(const WorkerJobContext& context,
                                                 const FlowErrorPathInput& input,
                                                 std::string& job_log);

}  // namespace vornu
