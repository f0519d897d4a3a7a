// The worker job context that tests of job steps lend to the code under test:
// the fake server's connection, the test's logger, a mapped node and the
// transcode worker "w1".
#pragma once

#include "core/logger.h"
#include "node/workers/state/worker_job_context.h"
#include "tests/support/fake_server.h"

namespace vornu::test {

WorkerJobContext test_worker_context(const FakeServerSession& server, const Logger& logger);

}  // namespace vornu::test
