/*
 * Fills a worker job context from fixed test values: a connection parsed from the fake server's
 * URL with key "key", a mapped node, and a runtime state whose worker id and type match the
 * context's fields.
 */
#include "tests/support/worker_context.h"

#include "node/utils/server_connection.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu::test {

WorkerJobContext test_worker_context(const FakeServerSession& server, const Logger& logger) {
    WorkerJobContext context;
    context.connection = *parse_server_url(server.base_url(), "key");
    context.nodeConfig.nodeType = "mapped";
    context.logger = logger;
    context.workerState =
        share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
    context.workerId = "w1";
    context.workerType = "transcodecpu";
    return context;
}

}  // namespace vornu::test
