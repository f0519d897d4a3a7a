/*
 * Formats a worker's message with its id prefix and passes it to the job report; "w1" and "done"
 * give "Worker[w1]:done".
 */
#include "node/workers/state/append_worker_log_line.h"

#include "node/utils/update_job.h"

namespace vornu {

std::string worker_log_line_text(const std::string& worker_id, const std::string& message) {
    return "Worker[" + worker_id + "]:" + message;
}

void append_worker_log_line(const ServerConnection& connection, const std::string& worker_id,
                            const Json& job, const std::string& message) {
    update_job_report(connection, job, worker_log_line_text(worker_id, message));
}

}  // namespace vornu
