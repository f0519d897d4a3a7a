// Flow completion: the turn that finds no next plugin checks the flow's last
// output, scans it, posts the size statistics and the job record, and
// replaces the source's file record by the output's. Failures end the item
// here; a successful completion ends it by removing the staged record. Once
// the output is in place, the job record, the removals and the insertion
// repeat until the server takes them, even after a cancel: like an item end,
// they say what is on disk. Plain function; blocks the worker thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

struct FlowCompletionInput {
    Json originalLibraryFile = Json::object();  // server paths, untranslated
    Json job = Json::object();
    Json librarySettings = Json::object();
    Json taskArguments = Json::object();
    std::string mkvpropeditPath;
    std::string workDir;        // as the item object gives it
    std::string workDirOnNode;  // translated server-to-node
    Json lastCompletedCacheFile = Json::object();
    std::string flowLog;
    Json lastPluginState = Json::object();
    std::optional<Json> lastRun;  // absent when no plugin ran successfully
};

inline constexpr std::chrono::seconds FLOW_OUTPUT_INSERT_DELAY{2};

// Success, or the error of the server request that failed; the result of the
// item end where completion ends the item itself. `sleep` takes every wait:
// the retries of the space-saved post and the pause before the output's
// file record is inserted.
Status finish_flow_job(const WorkerJobContext& context, const FlowCompletionInput& input,
                       const Sleeper& sleep = real_sleep);

}  // namespace vornu
