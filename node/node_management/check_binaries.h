// Start-up self-tests of the media tools and the scanner.
//
// At every start the node runs the version tests of HandBrakeCLI, ffmpeg and
// mkvpropedit and scans the application's test clip; normally on a
// background thread whose results only reach the log. In test mode (env
// `runTests` exactly "true") it also checks the runtime plugin packages and
// the build date, then ends the process: exit code 0 when every test passed,
// 1 otherwise. All tests run even after an earlier one failed.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"

namespace vornu {

inline constexpr std::chrono::seconds SELF_TEST_START_PAUSE{1};

void check_binaries(const NodeConfig& config, const RuntimePaths& paths, const Logger& logger,
                    const ExitProcess& exit = exit_process, const Sleeper& sleep = real_sleep);

}  // namespace vornu
