/*
 * This form of ensure_local_job_file ignores every argument and returns the
 * kEnsureLocalJobFileUnavailable error on each call.
 */
#include "node/workers/ensure_local_job_file.h"

namespace vornu {

Status ensure_local_job_file(const ServerConnection&, const NodeConfig&, const Logger&,
                             const std::string&, const std::string&, const std::string&,
                             const std::string&, const Json&, const std::string&,
                             const WorkerStatusCallback&) {
    return make_error(kEnsureLocalJobFileUnavailable);
}

}  // namespace vornu
