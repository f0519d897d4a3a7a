// The old side of the update's end-to-end tests: a node that runs only its
// version check. Placed as the node binary of a temporary installation, it
// has the production runtime paths.
//
//   update_driver <update service URL> <back-off file> [quick] [drop-new-launcher]
//
// It loads the configuration as the node does (serverURL and apiKey from the
// environment) and runs the guarded version check, whose update run asks the
// given update service. A hand-over ends it as it ends the node. When the
// version gate goes on to its back-off instead, it writes {"backoffMs",
// "RestartInProgress", "UpdateCheckInProgress"} to the back-off file and
// stays until killed. "quick" shortens every pause of the update run
// 200-fold; "drop-new-launcher" removes the staged build's launcher just
// before the hand-over ends the process. Started without arguments (as the
// launcher starts it) it logs its start and exits 0. Exits 2 when it cannot
// start, 3 when the check ends. Runs on the main thread.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/auto_updates/updater_tracker.h"
#include "core/console.h"
#include "core/env.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/process/ignore_sigpipe.h"
#include "node/configs/config_handler.h"
#include "node/node_management/auto_updater_v2.h"
#include "node/node_management/check_server_version.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"

namespace fs = std::filesystem;
using namespace vornu;

namespace {

// Written whole under a temporary name, so a reader never sees half of it.
void write_backoff(const fs::path& file, std::chrono::milliseconds wait) {
    const UpdaterTracker tracker = get_updater_tracker();
    const Json noted = {{"backoffMs", wait.count()},
                        {"RestartInProgress", tracker.RestartInProgress},
                        {"UpdateCheckInProgress", tracker.UpdateCheckInProgress}};
    const fs::path partial = file.string() + ".partial";
    std::ofstream(partial) << noted.dump();
    fs::rename(partial, file);
}

int fail(const std::string& text) {
    console_write_err("update_driver: " + text + "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ignore_sigpipe();
    env_set("VORNU_MODULE", "Vornu_Node");
    auto paths = build_runtime_paths(true);
    if (!paths) return fail(paths.error());
    Logger logger = new_logger_from_config_file(paths->logFile, paths->configFile);
    log_info(logger, "Update driver started with " + std::to_string(argc - 1) + " arguments");
    if (argc == 1) exit_process(0);
    if (argc < 3) return fail("usage: update_driver <update service URL> <back-off file> ...");
    const fs::path backoffFile = argv[2];
    bool quick = false;
    bool dropNewLauncher = false;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        quick |= flag == "quick";
        dropNewLauncher |= flag == "drop-new-launcher";
    }

    auto config = load_node_config(*paths);
    if (!config) return fail(config.error());
    auto connection = parse_server_url(config->serverURL, config->apiKey);
    if (!connection) return fail(connection.error());
    connection->logger = logger;
    RunStateHandle runState = share_run_state(new_node_run_state(*config, *paths));

    UpdateProcessSettings settings;
    settings.updateServiceUrl = argv[1];
    if (quick)
        settings.sleeper = [](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause / 200);
        };
    if (dropNewLauncher) {
        const fs::path launcher = paths->executionDir / "Vornu_Node_New" / "Vornu_Node";
        settings.exitProcess = [launcher](int code) {
            std::error_code ignored;
            fs::remove(launcher, ignored);
            exit_process(code);
        };
    }
    VersionCheckHooks hooks;
    hooks.run_update = [settings](const RuntimePaths& runPaths, const Logger& runLogger,
                                  const ServerConnection& runConnection,
                                  const std::string& target) {
        return run_update_process(runPaths, runLogger, runConnection, target, settings);
    };
    hooks.sleep = [backoffFile](std::chrono::milliseconds wait) {
        write_backoff(backoffFile, wait);
        for (;;)
            ::pause();
    };
    (void)run_version_check_guarded(*connection, *config, *paths, logger, runState, hooks);
    exit_process(3);
}
