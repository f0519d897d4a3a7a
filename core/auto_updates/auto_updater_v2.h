// The auto-update steps: download, install and the start-up clean-up of
// update artefacts.
//
// Not available in this build: the start-up clean-up reports that it did not
// run, and the caller logs that as its failure. Any thread.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* STARTUP_CLEANUP_UNAVAILABLE =
    "start-up clean-up of update artefacts is not available in this build";

// Removes what earlier update runs left behind; here always the error above.
Status run_startup_update_cleanup(const RuntimePaths& paths, const Logger& logger);

}  // namespace vornu
