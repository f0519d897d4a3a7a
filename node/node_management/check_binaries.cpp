/*
 * Runs the tool self-tests and then the scanner self-test on the calling thread. In test mode it
 * also runs the package and build-date checks and ends the process through the given exit
 * function. Each test keeps its own failure flag, so one failure never skips a later test.
 */
#include "node/node_management/check_binaries.h"

#include <thread>

#include "core/binary_tests.h"
#include "core/check_build_date.h"
#include "core/env.h"
#include "core/file_scanner/scanner_self_test.h"
#include "core/install_plugin_deps_utils.h"
#include "core/tool_paths.h"

namespace vornu {

void check_binaries(const NodeConfig& config, const RuntimePaths& paths, const Logger& logger,
                    const ExitProcess& exit, const Sleeper& sleep) {
    const std::string handbrake = resolve_handbrake_path(config.handbrakePath, paths);
    const std::string ffmpeg = resolve_ffmpeg_path(config.ffmpegPath, paths);
    const std::string mkvpropedit = resolve_mkvpropedit_path(config.mkvpropeditPath, paths);
    // Let the start-up log its first lines before the tools' output.
    std::this_thread::yield();
    // The pause goes through the given sleeper, so a caller can shorten or skip it.
    sleep(SELF_TEST_START_PAUSE);

    log_info(logger, "Running binary tests");
    const bool binaries_failed = run_binary_tests(handbrake, ffmpeg, mkvpropedit, logger);
    log_info(logger, "Running scanner tests");
    const bool scanner_failed = run_scanner_tests(ScanContext{paths, logger});

    // Outside test mode the results stay in the log and the process keeps running.
    if (!env_equals("runTests", "true")) return;
    const bool packages_failed = ensure_runtime_plugin_packages(paths, logger);
    const bool build_date_failed = check_build_date(build_app_context(paths), logger);

    if (binaries_failed || scanner_failed || packages_failed || build_date_failed) {
        log_error(logger, "Tests fail. Exiting 1.");
        exit(1);
        // This return matters when the exit function is a substitute that returns; without it,
        // exit(0) would also be called.
        return;
    }
    write_log(logger, "TRACE", "Tests success. Exiting 0.");
    exit(0);
}

}  // namespace vornu
