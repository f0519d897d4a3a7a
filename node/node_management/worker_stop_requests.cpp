#include "node/node_management/worker_stop_requests.h"

namespace vornu {

bool kill_worker(NodeRunState& /*state*/, const std::string& /*worker_id*/,
                 const Logger& /*logger*/) {
    return false;
}

bool cancel_worker_item(NodeRunState& /*state*/, const std::string& /*worker_id*/,
                        const std::string& /*cause*/, const Logger& /*logger*/) {
    return false;
}

}  // namespace vornu
