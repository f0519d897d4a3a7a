/*
 * Keeps one body and one check per install step in a name-keyed table that find_update_step
 * searches. initialize_update_paths has to run first: later bodies and checks read the archive,
 * partial-download, staged and unzip paths it stores in the context, and check_update_paths fails
 * while any of them is empty. Bodies change the context and record what happened in
 * context.attempt (archiveReceived, digestMismatches, stepGivenUp) for the runner to read. Checks
 * take the context as const and report whether the body's effect is visible, so the runner can
 * confirm each body before it moves on.
 */
#include "node/auto_updates/update_step_bodies.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/auto_updates/attempt_artifacts.h"
#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/promote_build.h"
#include "core/auto_updates/runnable_build.h"
#include "core/auto_updates/running_app_guard.h"
#include "core/clock.h"
#include "core/fs_utils.h"
#include "core/os_error.h"
#include "core/thread_handler.h"
#include "core/unpack_zip_archive.h"
#include "node/auto_updates/download_update_file.h"
#include "node/auto_updates/spawn_update_script.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

// Owner read, write and execute; group and others read and execute. is_executable_file later tests
// only the owner's execute bit.
constexpr mode_t kLauncherMode = 0755;

// The check for finalizeSetup and applyUpdate, whose effects are not observed afterwards;
// update_steps.cpp also turns verification off for both.
Status succeed(const AutoUpdaterContext&, const UpdatePaths&) {
    return {};
}

// Creates any missing parents as well. A folder that already exists is not an error, so the
// directory steps can run again on a retry.
Status create_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return make_error(ec.message());
    return {};
}

// POSIX rename replaces an existing file at the target. On failure the error text comes from
// errno.
Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return make_error(os_error_text(errno));
}

// A regular file its owner may execute.
bool is_executable_file(const fs::path& path) {
    // stat follows symbolic links, so a link to an executable regular file also passes.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// initializeUpdatePaths

// The attempt removes, unpacks into and renames its own paths: none of them
// may be the folder the node runs from (a node started from a folder named
// like the staged build) or hold it. Such an attempt cannot be mended by
// retrying and ends at once, before anything is touched.
Status initialize_update_paths(AutoUpdaterContext& context, const UpdatePaths& paths, bool) {
    // One timestamp is shared by the archive name and the unzip folder, so both belong to the same
    // attempt. For example, module M, target 2.1 and ms 1234 give M_2.1_1234.zip and
    // M_New_Unzipping_1234 in the launcher folder.
    const uint64_t ms = now_epoch_ms();
    const std::string module = update_module_name(context.runtimePaths);
    const fs::path archive =
        paths.launcherDir / fmt::format("{}_{}_{}.zip", module, context.targetVersion, ms);
    const fs::path staged = new_version_dir_path(context.runtimePaths);
    const fs::path unzip = paths.launcherDir / fmt::format("{}_New_Unzipping_{}", module, ms);
    // Resets the per-attempt counters and clears the four stored paths before the scan. An attempt
    // that gives up therefore leaves them empty, and check_update_paths cannot pass with the
    // previous attempt's paths.
    context.attempt = {};
    for (fs::path* path :
         {&context.archivePath, &context.downloadPath, &context.newVersionDir, &context.unzipDir})
        path->clear();
    // Scans both the final and the in-progress names of the archive and the staged build, because
    // later steps write to each of them.
    for (const fs::path& path : {archive, os_str_with_suffix(archive, ".downloading"), staged,
                                 os_str_with_suffix(staged, PARTIAL_BUILD_SUFFIX), unzip}) {
        if (!holds_running_app(path, context.runtimePaths)) continue;
        std::string text = fmt::format(
            "Cannot update: the update would replace {}, the folder the node runs from ({}); "
            "the node keeps running",
            shown_path(path), shown_path(context.runtimePaths.appRootDir));
        log_auto_update(context.logger, 1, text);
        // Marks the fault as one no retry can mend, so run_update_steps ends this step after this
        // attempt.
        context.attempt.stepGivenUp = true;
        return make_error(std::move(text));
    }
    // The paths are stored only after all five have passed the scan.
    context.archivePath = archive;
    context.downloadPath = os_str_with_suffix(archive, ".downloading");
    context.newVersionDir = staged;
    context.unzipDir = unzip;
    return {};
}

// Tests only that the names were set; it does not look at the file system.
Status check_update_paths(const AutoUpdaterContext& context, const UpdatePaths&) {
    if (context.archivePath.empty() || context.downloadPath.empty() ||
        context.newVersionDir.empty() || context.unzipDir.empty()) {
        return make_error("Update paths were not initialized");
    }
    return {};
}

// ensureBaseDirectories, ensureLauncherDirectories

Status ensure_directories(AutoUpdaterContext&, const UpdatePaths& paths, bool) {
    // Serves both ensureBaseDirectories and ensureLauncherDirectories, so a run creates the same
    // three folders twice. The first folder that cannot be created ends the body.
    for (const fs::path* folder : {&paths.stagingDir, &paths.launcherDir, &paths.toDeleteDir}) {
        if (auto created = create_folder(*folder); !created) return created;
    }
    return {};
}

Status check_directories(const AutoUpdaterContext&, const UpdatePaths& paths) {
    for (const fs::path* folder : {&paths.stagingDir, &paths.launcherDir, &paths.toDeleteDir}) {
        if (auto found = assert_path_exists(*folder); !found) return found;
    }
    return {};
}

// cleanupPreviousArtifacts

std::array<const fs::path*, 4> run_paths(const AutoUpdaterContext& context) {
    // The four per-attempt paths. The clean-up body and its check share this list, so both cover
    // the same set.
    return {&context.archivePath, &context.downloadPath, &context.newVersionDir, &context.unzipDir};
}

// What earlier attempts left goes too: a node that starts into a version
// mismatch runs its update before the start-up clean-up.
Status cleanup_artifacts(AutoUpdaterContext& context, const UpdatePaths& paths, bool) {
    // Stops at the first path that cannot be removed. The sweep of the launcher folder for older
    // attempts' leftovers runs only after all four are gone, and it is given the application root.
    for (const fs::path* path : run_paths(context)) {
        if (auto removed = remove_path_if_exists(*path); !removed) return removed;
    }
    return remove_attempt_artifacts(paths.launcherDir, update_module_name(context.runtimePaths),
                                    context.runtimePaths.appRootDir);
}

// Confirms only the four current paths; older leftovers removed by the sweep are not checked
// again.
Status check_artifacts_gone(const AutoUpdaterContext& context, const UpdatePaths&) {
    for (const fs::path* path : run_paths(context)) {
        if (auto gone = assert_path_not_exists(*path); !gone) return gone;
    }
    return {};
}

// downloadUpdateArchive, finalizeDownloadArchive

Status download_archive(AutoUpdaterContext& context, const UpdatePaths&, bool) {
    // Removes any partial file left at the download path by an earlier try of this step before
    // downloading again.
    if (auto removed = remove_path_if_exists(context.downloadPath); !removed) return removed;
    context.sleeper(DOWNLOAD_START_PAUSE);
    Status downloaded =
        download_update_file(context.downloadUrl, context.downloadPath, context.logger,
                             context.downloadLimits, context.archiveSha256);
    // archiveReceived is also set when the transfer completed but its digest was wrong. Only an
    // error with the mismatch prefix counts toward giving up; any other error leaves the step open
    // to retries. With UPDATE_DIGEST_MISMATCH_DOWNLOADS = 2, the first mismatch gives 1 >= 2,
    // which is false, so the step retries. The second gives 2 >= 2 and ends the step. The count
    // lasts until initialize_update_paths resets the attempt.
    if (downloaded) {
        context.attempt.archiveReceived = true;
    } else if (downloaded.error().starts_with(ARCHIVE_DIGEST_MISMATCH)) {
        // A transfer may be damaged once; a second mismatch is the release itself.
        context.attempt.archiveReceived = true;
        context.attempt.stepGivenUp =
            ++context.attempt.digestMismatches >= UPDATE_DIGEST_MISMATCH_DOWNLOADS;
    }
    return downloaded;
}

Status check_download(const AutoUpdaterContext& context, const UpdatePaths&) {
    if (auto found = assert_path_exists(context.downloadPath); !found) return found;
    auto metadata = fs_metadata(context.downloadPath.native());
    if (!metadata) return make_error(metadata.error());
    // A zero-byte download counts as failed, even though the file exists.
    if (metadata->size == 0) return make_error("Downloaded file is empty");
    return {};
}

// Moves the finished download to the archive name, so that name exists only for a complete
// transfer.
Status finalize_download(AutoUpdaterContext& context, const UpdatePaths&, bool) {
    return rename_path(context.downloadPath, context.archivePath);
}

Status check_archive(const AutoUpdaterContext& context, const UpdatePaths&) {
    return assert_path_exists(context.archivePath);
}

// unpackArchive, promoteNewBuild

Status unpack_archive(AutoUpdaterContext& context, const UpdatePaths&, bool) {
    log_auto_update(context.logger, 0, "Unzipping new version");
    log_auto_update(context.logger, 0,
                    fmt::format("Unzipping {} to {}", shown_path(context.archivePath),
                                shown_path(context.unzipDir)));
    // Clears a folder left by an earlier try, so none of its files remain beside the newly
    // unpacked ones.
    if (auto removed = remove_path_if_exists(context.unzipDir); !removed) return removed;
    return unzip_update_archive(context.archivePath, context.unzipDir, context.logger);
}

Status check_unpacked(const AutoUpdaterContext& context, const UpdatePaths&) {
    if (auto found = assert_path_exists(context.unzipDir); !found) return found;
    // Looks only for the first entry other than . and .. in the folder. errno is zeroed first
    // because readdir returns null both at the end of the folder and on an error, and only errno
    // tells the two apart.
    DIR* dir = ::opendir(context.unzipDir.c_str());
    if (dir == nullptr) return make_error(os_error_text(errno));
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    const int readError = errno;
    ::closedir(dir);
    // A read error matters only when no entry was found; once an entry is seen, the loop has
    // stopped reading.
    if (empty && readError != 0) return make_error(os_error_text(readError));
    if (empty) {
        return make_error(
            fmt::format("Directory should not be empty: {}", shown_path(context.unzipDir)));
    }
    return {};
}

// A build that cannot start must never be handed over: the updater would
// swap it in and the node would not come back. Unpacking it again cannot
// mend it, so the step ends at once.
Status promote_new_build(AutoUpdaterContext& context, const UpdatePaths&, bool) {
    // Tests the unpacked tree before it is moved, so a build that cannot run leaves nothing at the
    // staged path.
    if (Status runnable =
            check_build_can_run(context.unzipDir, update_module_name(context.runtimePaths));
        !runnable) {
        log_auto_update(context.logger, 1,
                        fmt::format("Keeping the running build: {}", runnable.error()));
        context.attempt.stepGivenUp = true;
        return runnable;
    }
    return promote_build_folder(context.unzipDir, context.newVersionDir);
}

Status check_promoted(const AutoUpdaterContext& context, const UpdatePaths&) {
    return assert_path_exists(context.newVersionDir);
}

// prepareLauncherExe, prepareLauncherScript, setExecutablePermissions

Status prepare_launcher_exe(AutoUpdaterContext& context, const UpdatePaths& paths, bool) {
    // The check confirms that the copy exists and matches its source. The script step below
    // follows the same pattern.
    return copy_file_if_changed(paths.sourceRuntimeExePath, paths.launcherExePath, context.logger);
}

Status check_launcher_exe(const AutoUpdaterContext& context, const UpdatePaths& paths) {
    if (auto found = assert_path_exists(paths.launcherExePath); !found) return found;
    return assert_files_match(paths.sourceRuntimeExePath, paths.launcherExePath, context.logger);
}

Status prepare_launcher_script(AutoUpdaterContext& context, const UpdatePaths& paths, bool) {
    return copy_file_if_changed(paths.sourceScriptPath, paths.launcherScriptPath, context.logger);
}

Status check_launcher_script(const AutoUpdaterContext& context, const UpdatePaths& paths) {
    if (auto found = assert_path_exists(paths.launcherScriptPath); !found) return found;
    return assert_files_match(paths.sourceScriptPath, paths.launcherScriptPath, context.logger);
}

Status set_executable_permissions(AutoUpdaterContext&, const UpdatePaths& paths, bool) {
    // Sets the whole mode rather than adding bits, so the launcher ends up 0755 whatever mode the
    // copy had.
    if (::chmod(paths.launcherExePath.c_str(), kLauncherMode) == 0) return {};
    return make_error(os_error_text(errno));
}

Status check_executable_permissions(const AutoUpdaterContext&, const UpdatePaths& paths) {
    if (is_executable_file(paths.launcherExePath)) return {};
    return make_error(
        fmt::format("Launcher is not an executable file: {}", shown_path(paths.launcherExePath)));
}

// finalizeSetup, applyUpdate

Status finalize_setup(AutoUpdaterContext& context, const UpdatePaths&, bool) {
    // Writes the required version, the ready version and the ready flag in that order, and stops
    // at the first write that fails. It then reloads the tracker into trackerCache so the context
    // holds what was written.
    if (auto set = set_updater_tracker(UpdaterTrackerKey::RequiredVersion, context.targetVersion);
        !set) {
        return set;
    }
    if (auto set =
            set_updater_tracker(UpdaterTrackerKey::UpdateReadyVersion, context.targetVersion);
        !set) {
        return set;
    }
    if (auto set = set_updater_tracker(UpdaterTrackerKey::UpdateReady, true); !set) return set;
    context.trackerCache = get_updater_tracker();
    return {};
}

// Fails both on a spawn error and on a spawn that returned no record. The record is kept in the
// context only when the process is not meant to exit after the spawn.
Status apply_update(AutoUpdaterContext& context, const UpdatePaths&, bool exit_after_spawn) {
    auto spawned = spawn_update_script(context, "update", exit_after_spawn);
    if (!spawned) return make_error(spawned.error());
    if (!spawned.value()) return make_error("Update script failed to start");
    if (!exit_after_spawn) context.updaterProcess = std::move(spawned.value());
    return {};
}

struct NamedStep {
    std::string_view name;
    UpdateStepFunctions functions;
};

// This table's order matters only for lookup; the run order comes from the lists in
// update_steps.cpp. ensureLauncherDirectories reuses the base-directory functions.
constexpr NamedStep kSteps[] = {
    {"initializeUpdatePaths", {initialize_update_paths, check_update_paths}},
    {"ensureBaseDirectories", {ensure_directories, check_directories}},
    {"cleanupPreviousArtifacts", {cleanup_artifacts, check_artifacts_gone}},
    {"downloadUpdateArchive", {download_archive, check_download}},
    {"finalizeDownloadArchive", {finalize_download, check_archive}},
    {"unpackArchive", {unpack_archive, check_unpacked}},
    {"promoteNewBuild", {promote_new_build, check_promoted}},
    {"ensureLauncherDirectories", {ensure_directories, check_directories}},
    {"prepareLauncherExe", {prepare_launcher_exe, check_launcher_exe}},
    {"prepareLauncherScript", {prepare_launcher_script, check_launcher_script}},
    {"setExecutablePermissions", {set_executable_permissions, check_executable_permissions}},
    {"finalizeSetup", {finalize_setup, succeed}},
    {"applyUpdate", {apply_update, succeed}},
};

}  // namespace

// Exact-name linear search. The pointer refers into the static table, so it stays valid for the
// whole program.
const UpdateStepFunctions* find_update_step(std::string_view name) {
    for (const NamedStep& step : kSteps) {
        if (step.name == name) return &step.functions;
    }
    return nullptr;
}

Status unzip_update_archive(const fs::path& archive, const fs::path& destination,
                            const Logger& logger) {
    // Runs the unpack task on a named thread and joins it, so the caller blocks until unpacking
    // ends. A failure of the thread itself and the task's own Status both come back as the result.
    auto unpacked = run_named_thread_and_join(UNZIP_THREAD_GROUP, UNZIP_THREAD_NAME,
                                              UnpackZipArchiveTask{archive, destination}, logger);
    if (!unpacked) return make_error(unpacked.error());
    return unpacked.value();
}

}  // namespace vornu
