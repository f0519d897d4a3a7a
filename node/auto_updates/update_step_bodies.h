// The bodies and checks of the install steps, picked by the step's name.
//
// initializeUpdatePaths fixes the run's archive, partial download, unpacking
// folder and staged build, and ends the attempt at once (ERROR) when one of
// them is or holds the application folder the node runs from; the
// preparation steps create the update folders
// and clear leftovers, earlier attempts' included; the download streams the
// archive into its partial file and renames it; the archive is unpacked on
// the thread "autoUpdaterUnzip" and the build, once it is seen to be
// runnable, promoted beside the installation; the launcher steps place the
// script runtime and the update script in the launcher folder; finalizeSetup
// records the ready build in the tracker; applyUpdate hands over to the
// updater. None of them touches the running installation. Bodies and checks
// return the text of the operation that failed and log nothing of it, except
// that refusal and the release's own faults, which are logged at ERROR: a digest mismatch (by
// the download; the second of an attempt ends the step) and a build that
// cannot run (ends the step at once). Run on the runner's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/auto_updates/update_paths.h"
#include "core/result.h"
#include "node/auto_updates/auto_updater_context.h"

namespace vornu {

using UpdateStepBody = Status (*)(AutoUpdaterContext& context, const UpdatePaths& paths,
                                  bool exit_after_spawn);
using UpdateStepCheck = Status (*)(const AutoUpdaterContext& context, const UpdatePaths& paths);

struct UpdateStepFunctions {
    UpdateStepBody body;
    UpdateStepCheck check;
};

// Nothing for a name that is not a step.
const UpdateStepFunctions* find_update_step(std::string_view name);

inline constexpr const char* UNZIP_THREAD_GROUP = "./autoUpdates/autoUpdaterThread";
inline constexpr const char* UNZIP_THREAD_NAME = "autoUpdaterUnzip";
inline constexpr std::chrono::milliseconds DOWNLOAD_START_PAUSE{1000};
// Downloads of one attempt whose digest may differ before the step gives up.
inline constexpr int UPDATE_DIGEST_MISMATCH_DOWNLOADS = 2;

// Unpacks the archive on its own named thread and waits for it.
Status unzip_update_archive(const std::filesystem::path& archive,
                            const std::filesystem::path& destination, const Logger& logger);

}  // namespace vornu
