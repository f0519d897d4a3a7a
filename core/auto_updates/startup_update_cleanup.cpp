/*
 * Removes what earlier update runs left, holding the start-up gate for the whole run. After
 * resetting the tracker it removes, in order, the staged build and its ".partial" sibling,
 * set-aside old builds, the launcher folder's artefacts and the entries of toDelete. Each
 * candidate is tested against the running application folder, and a failed removal is logged while
 * the loop goes on.
 */
#include "core/auto_updates/startup_update_cleanup.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/running_app_guard.h"
#include "core/auto_updates/startup_cleanup_gate.h"
#include "core/auto_updates/update_paths.h"
#include "core/auto_updates/updater_tracker.h"
#include "core/norm_join_path.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) {
    return norm_join_path({path.string()});
}

// The application folder the node runs from may carry any name, one of the
// update's included, and may lie in toDelete (an operator who went back to
// an old build by hand): it is kept, and so is any folder holding it.
bool keep_running_app(const fs::path& path, const RuntimePaths& paths, const Logger& logger) {
    if (!holds_running_app(path, paths)) return false;
    log_auto_update(
        logger, 2,
        fmt::format("Keeping {}: the node runs from {}", shown(path), shown(paths.appRootDir)));
    return true;
}

// A node started from a folder of the staged build's name keeps it without a word.
void remove_staged_build(const fs::path& path, const RuntimePaths& paths, const Logger& logger) {
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it is removed too. The running app
    // is kept without the WARN that keep_running_app writes.
    if (!fs::exists(fs::symlink_status(path, ec)) || holds_running_app(path, paths)) return;
    log_auto_update(logger, 0, fmt::format("Cleaning up stale _New folder: {}", shown(path)));
    if (Status removed = remove_path_if_exists(path); !removed)
        log_auto_update(logger, 1,
                        fmt::format("Failed to clean up stale _New folder: {}", removed.error()));
}

void remove_artifacts(const fs::path& launcherDir, const RuntimePaths& paths,
                      const Logger& logger) {
    std::error_code ec;
    fs::directory_iterator it(launcherDir, ec);
    if (ec) {
        log_auto_update(logger, 1,
                        fmt::format("Failed to clean up old update artifacts: {}", ec.message()));
        return;
    }
    // Only the launcher folder's direct entries are judged. toDelete and the launcher copies of
    // the runtime and script match no artefact pattern, so they stay.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_update_artifact_name(name)) continue;
        const fs::path path = launcherDir / name;
        if (keep_running_app(path, paths, logger)) continue;
        log_auto_update(logger, 0, fmt::format("Cleaning up old update artifact: {}", shown(path)));
        if (Status removed = remove_path_if_exists(path); !removed)
            log_auto_update(logger, 2,
                            fmt::format("Failed to clean up artifact \"{}\": {}", shown(path),
                                        removed.error()));
    }
    if (ec)
        log_auto_update(logger, 1,
                        fmt::format("Failed to read old update artifact: {}", ec.message()));
}

void remove_old_version(const fs::path& path, const Logger& logger) {
    log_auto_update(logger, 0, fmt::format("Cleaning up old version: {}", shown(path)));
    if (Status removed = remove_path_if_exists(path); !removed)
        log_auto_update(
            logger, 2,
            fmt::format("Failed to clean up old version \"{}\": {}", shown(path), removed.error()));
}

// An old build the updater set aside beside the installation stays there when
// its move to toDelete failed.
void remove_set_aside_builds(const RuntimePaths& paths, const Logger& logger) {
    if (paths.executionDir.empty()) return;
    const std::string module = update_module_name(paths);
    std::error_code ec;
    fs::directory_iterator it(paths.executionDir, ec);
    // Unlike remove_artifacts, an open failure is not logged at once: ec stops the loop before it
    // starts, and the shared message below reports it.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_set_aside_build_name(path.filename().string(), module) ||
            holds_running_app(path, paths))
            continue;
        remove_old_version(path, logger);
    }
    if (ec)
        log_auto_update(logger, 2,
                        fmt::format("Failed to read the installation folder: {}", ec.message()));
}

void remove_old_versions(const fs::path& toDeleteDir, const RuntimePaths& paths,
                         const Logger& logger) {
    std::error_code ec;
    fs::directory_iterator it(toDeleteDir, ec);
    if (ec) {
        log_auto_update(logger, 1,
                        fmt::format("Failed to clean up old update artifacts: {}", ec.message()));
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Every entry of toDelete, whatever its name, is removed unless it holds the running app.
        if (!keep_running_app(it->path(), paths, logger)) remove_old_version(it->path(), logger);
    }
    if (ec)
        log_auto_update(logger, 2,
                        fmt::format("Failed to read old version folder: {}", ec.message()));
}

}  // namespace

bool is_update_artifact_name(std::string_view name) {
    // Example: "x.zip", "x.zip.downloading", "Vornu_Node_New_Unzipping_3" and "update.signal"
    // match. "toDelete" and "updateModuleScript.js" do not; the latter lacks the dot after
    // "update".
    return name.ends_with(".zip") || name.ends_with(".zip.downloading") ||
           name.find("_New_Unzipping_") != std::string_view::npos || name.starts_with("update.");
}

bool is_set_aside_build_name(std::string_view name, std::string_view module) {
    // The module prefix is checked before any substr call, so substr(module.size()) never runs
    // past the end of the name.
    if (!name.starts_with(module) || !name.substr(module.size()).starts_with("_Old_")) return false;
    // 5 is the length of "_Old_". For module "Vornu_Node", "Vornu_Node_Old_1712" leaves the stamp
    // "1712" and matches. "Vornu_Node_Old_" leaves an empty stamp and "Vornu_Node_Old_17a" leaves
    // a letter, so both fail.
    const std::string_view stamp = name.substr(module.size() + 5);
    return !stamp.empty() && stamp.find_first_not_of("0123456789") == std::string_view::npos;
}

Status run_startup_update_cleanup(const RuntimePaths& paths, const Logger& logger) {
    // The hold is taken before the tracker reset, so an update run that starts now waits until
    // every removal below is done. It is released when the function returns, on every path.
    const StartupCleanupHold hold;
    UpdaterTracker tracker = get_updater_tracker();
    // The reset stores UpdateCheckInProgress as false, and RestartInProgress survives it when a
    // hand-over has claimed it.
    if (Status reset = reset_updater_tracker(tracker, false); !reset) return reset;

    const fs::path staged = new_version_dir_path(paths);
    remove_staged_build(staged, paths, logger);
    remove_staged_build(os_str_with_suffix(staged, ".partial"), paths, logger);
    remove_set_aside_builds(paths, logger);

    const UpdatePaths update = build_update_paths(paths);
    // toDelete lies inside the launcher folder, so a missing launcher folder ends the run with
    // nothing more to do.
    if (!path_exists_async(update.launcherDir)) return {};
    remove_artifacts(update.launcherDir, paths, logger);
    if (!path_exists_async(update.toDeleteDir)) return {};
    remove_old_versions(update.toDeleteDir, paths, logger);
    return {};
}

}  // namespace vornu
