// The one place where a worker reaches the job bodies: the transcode job
// (analyse_file) and the health check (run_healthcheck).
//
// Neither body is part of this build yet; each answers with an error that
// says so, which the worker loop reports like any failed item (it ends the
// worker; no item end is faked). Tests hand the loop their own bodies. A body
// runs on its worker's thread.
#pragma once

#include <functional>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/worker_job_context.h"

namespace vornu {

inline constexpr const char* TRANSCODE_JOB_UNAVAILABLE =
    "The transcode job body is not available yet";
inline constexpr const char* HEALTHCHECK_JOB_UNAVAILABLE =
    "The health-check job body is not available yet";

using WorkerJobBody = std::function<Status(const WorkerJobContext&, const Json& task)>;

struct WorkerJobBodies {
    WorkerJobBody analyse_file;
    WorkerJobBody run_healthcheck;
};

WorkerJobBodies default_worker_job_bodies();

}  // namespace vornu
