/*
 * Fills the default job-body table with the real transcode and health-check entry points; the
 * worker loop picks one by worker type.
 */
#include "node/workers/lifecycle/worker_job_bodies.h"

#include "node/workers/classic/healthcheck_job.h"
#include "node/workers/classic/transcode_job.h"

namespace vornu {

WorkerJobBodies default_worker_job_bodies() {
    WorkerJobBodies bodies;
    bodies.analyse_file = analyse_file;
    bodies.run_healthcheck = run_healthcheck;
    return bodies;
}

}  // namespace vornu
