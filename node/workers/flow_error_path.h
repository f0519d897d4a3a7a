// The flow error path: a failed flow plugin either leaves through its "err1"
// edge or hands over to its flow's "On Flow Error" plugin (a recorded run, the
// plugin itself is not run), or the item ends as failed. fail_flow_item is the
// common failed end of a flow item. Plain functions; worker thread.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/worker_job_context.h"

namespace vornu {

// Unless `is_automation`, "tErr" on its own thread; then the item end
// "transcodeError" with the job log as staged log.
Status fail_flow_item(const WorkerJobContext& context, const Json& library_file, const Json& job,
                      const Json& last_completed_cache_file, const std::string& job_log,
                      bool is_automation);

}  // namespace vornu
