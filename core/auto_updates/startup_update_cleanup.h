// The start-up clean-up of what earlier update runs left behind.
//
// It resets the updater tracker, removes the staged new build (and the
// ".partial" sibling a crashed promotion leaves), an old build the updater
// set aside beside the installation but could not move on
// ("<module>_Old_<digits>"), the update artefacts of the launcher folder
// (archives, partial downloads, unpacking folders, signal files) and every
// old build in its toDelete folder. Nothing outside those places is
// touched, and never the application folder the node runs from or a folder
// holding it, wherever it lies (a WARN names an entry kept so, the staged
// build's name aside); a failed removal is logged and the next entry
// handled. Runs on its own thread at start; an update run or a hand-over
// waits for it (startup_cleanup_gate).
#pragma once

#include <string_view>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/result.h"

namespace vornu {

// ".zip", ".zip.downloading", "_New_Unzipping_" anywhere, or "update." first.
bool is_update_artifact_name(std::string_view name);

// "<module>_Old_" followed by digits only (the updater's time stamp).
bool is_set_aside_build_name(std::string_view name, std::string_view module);

// Fails only when the tracker cannot be reset (nothing is removed then).
Status run_startup_update_cleanup(const RuntimePaths& paths, const Logger& logger);

}  // namespace vornu
