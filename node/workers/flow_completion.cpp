/*
 * Every call of finish_flow_job returns the same error, whatever its arguments.
 */
#include "node/workers/flow_completion.h"

namespace vornu {

Status finish_flow_job(const WorkerJobContext&, const FlowCompletionInput&) {
    return make_error("Flow completion is not available yet");
}

}  // namespace vornu
