// The one place where a worker reaches the job bodies: the transcode job
// (analyse_file) and the health check (run_healthcheck).
//
// Tests hand the loop their own bodies. A body runs on its worker's thread
// from start to end.
#pragma once

#include <functional>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

using WorkerJobBody = std::function<Status(const WorkerJobContext&, const Json& task)>;

struct WorkerJobBodies {
    WorkerJobBody analyse_file;
    WorkerJobBody run_healthcheck;
};

WorkerJobBodies default_worker_job_bodies();

}  // namespace vornu
