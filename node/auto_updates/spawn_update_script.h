// The hand-over of a staged build, or of a restart, to the updater process.
//
// This build cannot hand over yet: the call fails with
// UPDATER_HAND_OVER_UNAVAILABLE and starts nothing, so an update run ends
// with a staged build that waits for a later run. Runs on the calling thread.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "node/auto_updates/auto_updater_context.h"

namespace vornu {

inline constexpr const char* UPDATER_HAND_OVER_UNAVAILABLE =
    "the updater hand-over is not available in this build";

// The updater's record once it runs; nothing when it was not started (a
// restart already under way); or the error.
Result<std::optional<UpdaterProcessRecord>> spawn_update_script(AutoUpdaterContext& context,
                                                                const std::string& action,
                                                                bool exit_after_spawn);

}  // namespace vornu
