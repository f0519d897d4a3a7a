// Start-up self-tests of the media tools and the scanner.
//
// Not available in this build: check_binaries logs that the self-tests are
// not available. In test mode (env `runTests` exactly "true") no test has
// passed, so the process ends with exit code 1.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/exit_process.h"
#include "core/logger.h"
#include "node/configs/config_handler.h"

namespace vornu {

void check_binaries(const NodeConfig& config, const RuntimePaths& paths, const Logger& logger,
                    const ExitProcess& exit = exit_process);

}  // namespace vornu
