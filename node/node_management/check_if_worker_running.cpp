#include "node/node_management/check_if_worker_running.h"

#include <mutex>

namespace vornu {

void schedule_workers(const RunStateHandle& /*run_state*/, const ServerConnection& /*connection*/,
                      const NodeConfig& /*config*/, const Logger& logger) {
    static std::once_flag once;
    std::call_once(once, [&] {
        log_warn(logger, "Worker scheduler is not available in this build; no worker is launched");
    });
}

void check_if_worker_running(const RunStateHandle& /*run_state*/, const Logger& logger) {
    static std::once_flag once;
    std::call_once(
        once, [&] { log_warn(logger, "Worker-running check is not available in this build"); });
}

}  // namespace vornu
