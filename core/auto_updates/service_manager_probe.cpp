/*
 * Reports whether systemd runs the node. It trusts INVOCATION_ID first and only then pays for a
 * systemctl run, writing one INFO line on each path.
 */
#include "core/auto_updates/service_manager_probe.h"

#include <unistd.h>

#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/update_process_helpers.h"
#include "core/env.h"

namespace vornu {

bool detect_service_manager(const Logger& logger) {
    if (env_raw("INVOCATION_ID")) {
        log_auto_update(logger, 0, "Service manager detected: systemd (INVOCATION_ID set)");
        return true;
    }
    // A systemctl run that fails to start or is too slow counts as no service manager.
    if (command_first_line_contains("systemctl", {"status", std::to_string(::getpid())},
                                    ".service")) {
        log_auto_update(logger, 0,
                        "Service manager detected: systemd (process tracked by systemctl)");
        return true;
    }
    log_auto_update(logger, 0, "No service manager detected");
    return false;
}

}  // namespace vornu
