// Flow completion: the turn that finds no next plugin checks the flow's last
// output, scans it, posts the size statistics and the job record, and
// replaces the source's file record by the output's. Failures end the item
// here; a successful completion ends it by removing the staged record.
// Plain function; blocks the worker thread.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/worker_job_context.h"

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

// Success, or the error of the server request that failed; the result of the
// item end where completion ends the item itself.
Status finish_flow_job(const WorkerJobContext& context, const FlowCompletionInput& input);

}  // namespace vornu
