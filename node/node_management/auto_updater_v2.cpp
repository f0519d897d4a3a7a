#include "node/node_management/auto_updater_v2.h"

#include "core/auto_updates/auto_update_log.h"

namespace vornu {

Status run_update_process(const RuntimePaths& /*paths*/, const Logger& logger,
                          const ServerConnection& /*connection*/,
                          const std::string& /*targetVersion*/) {
    log_auto_update(logger, 1, AUTO_UPDATE_UNAVAILABLE);
    return make_error(AUTO_UPDATE_UNAVAILABLE);
}

Status run_restart_request(const RuntimePaths& /*paths*/, const Logger& /*logger*/,
                           const ServerConnection& /*connection*/, const std::string& /*action*/) {
    return make_error(AUTO_UPDATE_UNAVAILABLE);
}

}  // namespace vornu
