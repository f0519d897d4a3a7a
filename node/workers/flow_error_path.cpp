/*
 * Ends a failed flow item: outside automation runs it first logs the "tErr" worker outcome, then
 * ends the item as "transcodeError" with the job log staged, and returns that item end's status.
 */
#include "node/workers/flow_error_path.h"

#include "node/workers/item_end.h"
#include "node/workers/log_worker_outcome.h"

namespace vornu {

Status fail_flow_item(const WorkerJobContext& context, const Json& library_file, const Json& job,
                      const Json& last_completed_cache_file, const std::string& job_log,
                      bool is_automation) {
    // Automation items record no worker outcome, but the item end below still happens.
    if (!is_automation) spawn_log_worker_outcome(context.connection, context.nodeConfig, "tErr");
    return end_item_processing(context.connection, context.nodeConfig, context.workerId,
                               library_file, job, "transcodeError", "", last_completed_cache_file,
                               job_log);
}

}  // namespace vornu
