/*
 * Builds the default job bodies. The transcode body and the health-check body each only return
 * their own not-available error.
 */
#include "node/workers/worker_job_bodies.h"

namespace vornu {

WorkerJobBodies default_worker_job_bodies() {
    WorkerJobBodies bodies;
    bodies.analyse_file = [](const WorkerJobContext&, const Json&) -> Status {
        return make_error(TRANSCODE_JOB_UNAVAILABLE);
    };
    bodies.run_healthcheck = [](const WorkerJobContext&, const Json&) -> Status {
        return make_error(HEALTHCHECK_JOB_UNAVAILABLE);
    };
    return bodies;
}

}  // namespace vornu
