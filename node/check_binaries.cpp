/*
 * Logs that start-up self-tests are unavailable; only when env runTests is exactly "true" does it
 * log a failure and exit with code 1.
 */
#include "node/check_binaries.h"

#include "core/env.h"

namespace vornu {

void check_binaries(const NodeConfig& /*config*/, const RuntimePaths& /*paths*/,
                    const Logger& logger, const ExitProcess& exit) {
    log_warn(logger, "Start-up self-tests are not available in this build");
    if (!env_equals("runTests", "true")) return;
    log_error(logger, "Tests fail. Exiting 1.");
    exit(1);
}

}  // namespace vornu
