#include "node/auto_updates/spawn_update_script.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/service_manager_probe.h"
#include "core/auto_updates/startup_cleanup_gate.h"
#include "core/auto_updates/update_paths.h"
#include "core/auto_updates/update_process_helpers.h"
#include "core/auto_updates/update_script_config.h"
#include "core/auto_updates/updater_tracker.h"
#include "core/env_flags.h"
#include "core/fd_write.h"
#include "core/norm_join_path.h"
#include "core/os_error.h"
#include "core/process/child_process.h"
#include "core/utf8.h"
#include "node/auto_updates/update_steps.h"
#include "node/utils/crud_dbn.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using HandOver = Result<std::optional<UpdaterProcessRecord>>;

Result<std::string> read_text_file(const fs::path& path) {
    auto text = read_whole_file(path.string());
    if (text && !is_valid_utf8(*text)) return make_error("stream did not contain valid UTF-8");
    return text;
}

// The base name of the executable last run in the module's folder. Trailing
// white space is dropped: nothing follows the name on this system, so a
// final line feed would end up in the path.
std::string read_last_run_exe_path(const AutoUpdaterContext& context,
                                   const std::string& moduleName) {
    const fs::path file =
        fs::path(context.runtimePaths.configsDir) / fmt::format("Last_Run_{}.txt", moduleName);
    auto text = read_text_file(file);
    if (!text) {
        log_auto_update(context.logger, 1,
                        fmt::format("Failed to read last run exe path, error: {}", text.error()));
        return moduleName;
    }
    std::string name = std::move(text.value());
    name.erase(name.find_last_not_of(" \t\r\n\v\f") + 1);
    return name;
}

bool read_kill_all_setting(const AutoUpdaterContext& context) {
    const Json reply = crud_dbn(context.serverClient, "SettingsGlobalJSONDB", "getById",
                                "globalsettings", Json::object());
    if (!reply.is_object()) return false;
    const auto found = reply.find("killAllProcessesDuringUpdate");
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

Result<std::shared_ptr<ChildProcess>> start_updater(const UpdatePaths& paths,
                                                    const std::string& recordJson) {
    SpawnOptions options;
    options.program = paths.launcherExePath.string();
    options.args = {paths.launcherScriptPath.string(), recordJson};
    options.cwd = paths.stagingDir.string();
    options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::Null;
    options.new_session = true;
    options.close_other_descriptors = true;
    auto child = spawn_child(options);
    if (!child)
        return make_error(fmt::format("Failed to spawn updater runtime {}: {}",
                                      norm_join_path({paths.launcherExePath.string()}),
                                      child.error()));
    // It must outlive the node.
    spare_child_at_exit(child.value()->pid());
    return child;
}

bool wait_for_signal(AutoUpdaterContext& context, const fs::path& signalFile) {
    log_auto_update(context.logger, 0, "Waiting for subprocess to start");
    for (int probe = 0; probe < SIGNAL_FILE_PROBES; ++probe) {
        if (path_exists_async(signalFile)) return true;
        if (probe + 1 < SIGNAL_FILE_PROBES) context.sleeper(SIGNAL_PROBE_PAUSE);
    }
    return false;
}

// Under a service manager or in a container nothing starts the node again
// while the updater still runs in its service: the node stays until the
// updater has ended (a container's updater ends the node itself).
void wait_for_updater_end(AutoUpdaterContext& context, ChildProcess& updater, bool inDocker) {
    if (inDocker)
        log_auto_update(context.logger, 0,
                        "Running in Docker - waiting for update script to complete and kill "
                        "process");
    for (;;) {
        if (updater.try_wait()) {
            log_auto_update(context.logger, 0, "Update script finished, exiting");
            context.exitProcess(1);
            return;
        }
        context.sleeper(UPDATER_WAIT_PAUSE);
    }
}

// The application folder the node runs from, whatever it is called: the
// updater swaps this folder and starts the launcher inside it. A development
// tree has no application folder of its own; the module's name stands in.
fs::path running_app_dir(const RuntimePaths& paths, const std::string& moduleName) {
    return paths.isProduction ? paths.appRootDir : paths.executionDir / moduleName;
}

// Why `launcher` cannot be started, or nothing when it can.
std::optional<std::string> launcher_fault(const fs::path& launcher) {
    struct stat st {};
    if (::stat(launcher.c_str(), &st) != 0) return "cannot be found: " + os_error_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string("is not a file");
    if ((st.st_mode & 0111) == 0 || ::access(launcher.c_str(), X_OK) != 0)
        return std::string("is not executable");
    return std::nullopt;
}

// The updater starts the launcher once the node has gone; a node that hands
// over to a launcher that cannot start never comes back. An update starts
// the staged build's launcher, or the running one when the staged build
// lacks it (the updater then keeps the running build).
Status check_launcher(const UpdateScriptConfig& config, const fs::path& stagedDir) {
    const std::optional<std::string> fault = launcher_fault(config.launchExePath);
    if (!fault) return {};
    if (config.action == "update") {
        const fs::path inBuild = config.launchExePath.lexically_relative(config.launchExeDir);
        if (!inBuild.empty() && *inBuild.begin() != ".." && !launcher_fault(stagedDir / inBuild))
            return {};
    }
    return make_error(fmt::format("Cannot {}: the launcher {} {}; the node keeps running",
                                  config.action, norm_join_path({config.launchExePath.string()}),
                                  *fault));
}

// Ends the hand-over's claim however it ends; the flag stays set only while
// the updater runs.
struct RestartClaim {
    RestartClaim() = default;
    RestartClaim(const RestartClaim&) = delete;
    RestartClaim& operator=(const RestartClaim&) = delete;
    ~RestartClaim() { release_restart_claim(!handedOver); }
    bool handedOver = false;
};

HandOver hand_over(AutoUpdaterContext& context, const std::string& action, bool exit_after_spawn) {
    const AppContext app = build_app_context(context.runtimePaths);
    const UpdatePaths paths = build_update_paths(context.runtimePaths);
    const std::string lastRun = read_last_run_exe_path(context, app.moduleName);

    UpdateScriptConfig config;
    config.launchExeDir = running_app_dir(context.runtimePaths, app.moduleName);
    config.launchExePath = config.launchExeDir / lastRun;
    config.logPathDir = context.runtimePaths.logsDir;
    config.appsDir = context.runtimePaths.executionDir;
    config.moduleName = app.moduleName;
    config.toDeletePath = paths.toDeleteDir;
    config.action = action;
    config.signalFilePath = paths.launcherDir / fmt::format("update.{}.txt", context.nowMs());
    config.killAllProcessesDuringUpdate = read_kill_all_setting(context);
    config.underServiceManager = detect_service_manager(context.logger);
    config.inDocker = in_container();
    if (Status launcher = check_launcher(config, new_version_dir_path(context.runtimePaths));
        !launcher) {
        log_auto_update(context.logger, 1, launcher.error());
        return make_error(launcher.error());
    }

    if (config.killAllProcessesDuringUpdate)
        kill_process_by_name(paths.updaterRuntimeName, true, context.logger, context.sleeper,
                             paths.launcherScriptPath.string());
    if (Status prepared = run_update_steps(build_launcher_steps(), context, exit_after_spawn);
        !prepared)
        return make_error(prepared.error());

    std::string recordJson;
    if (Status written = serialize_update_script_config(config, recordJson); !written)
        return make_error(written.error());
    auto started = start_updater(paths, recordJson);
    if (!started) return make_error(started.error());
    std::shared_ptr<ChildProcess> updater = std::move(started.value());

    if (!wait_for_signal(context, config.signalFilePath)) {
        updater->kill_tree();  // SIGKILL to its group, then reaped
        unspare_child_at_exit(updater->pid());
        log_auto_update(context.logger, 1, fmt::format("Failed to {}", action));
        return std::optional<UpdaterProcessRecord>();
    }
    log_auto_update(context.logger, 0,
                    action == "update" ? "Restarting with new version..." : "Restarting...");
    const UpdaterProcessRecord record{"OK", static_cast<int>(updater->pid()), true};
    if (exit_after_spawn) {
        if (config.underServiceManager || config.inDocker) {
            wait_for_updater_end(context, *updater, config.inDocker);
        } else {
            context.sleeper(EXIT_AFTER_SIGNAL_PAUSE);
            updater->detach();
            context.exitProcess(0);
        }
    }
    updater->detach();
    return std::optional<UpdaterProcessRecord>(record);
}

}  // namespace

Result<std::optional<UpdaterProcessRecord>> spawn_update_script(AutoUpdaterContext& context,
                                                                const std::string& action,
                                                                bool exit_after_spawn) {
    wait_for_startup_cleanup(context.logger);
    const bool claimed = claim_restart_in_progress();
    context.trackerCache = get_updater_tracker();
    if (!claimed) {
        log_auto_update(context.logger, 2,
                        "Restart already in progress, cannot spawn update script.");
        return std::optional<UpdaterProcessRecord>();
    }
    RestartClaim claim;
    HandOver outcome = hand_over(context, action, exit_after_spawn);
    claim.handedOver = outcome && outcome.value();
    context.trackerCache.RestartInProgress = claim.handedOver;
    return outcome;
}

}  // namespace vornu
