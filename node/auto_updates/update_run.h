// One update run: validation, then up to three attempts of update check and
// install steps, the last of which hands over to the updater.
//
// A run is refused (WARN and the error "Cannot do update: {}") while another
// validation runs, a restart or another update run is under way, or a gate
// of the caller is closed; a refused run changes nothing. Otherwise it marks
// the update run in the tracker, and after each failed attempt removes the
// attempt's archive, partial download, unpacking folder and staged build
// (never the folder the node runs from), waits 3 s and resets the tracker.
// An attempt that stages no new build hands nothing over and fails; its
// release is then held off like one that failed to install, and an attempt
// whose release is held off (release_hold_off) fails without downloading or
// handing over anything. A successful hand-over ends the process inside the
// run. Runs on the calling thread; pauses go through the context's sleeper,
// times through its nowMs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "node/auto_updates/auto_updater_context.h"

namespace vornu {

inline constexpr int UPDATE_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds UPDATE_ATTEMPT_DELAY{3000};

// The message of the caller's closed gate that decides, or nothing when all
// are open.
using ClosedUpdateGate = std::function<std::optional<std::string>()>;

struct UpdateRunOptions {
    ClosedUpdateGate closedGate;
    std::string updateServiceUrl;  // empty: the production service
};

// (can proceed, reason); logs WARN with the reason of a refusal.
std::pair<bool, std::string> check_update_can_proceed(AutoUpdaterContext& context,
                                                      const ClosedUpdateGate& closedGate);

// The launch record when the updater was started and the node keeps running
// (never in this program), nothing otherwise, or the refusal or the last
// attempt's error.
Result<std::optional<UpdaterProcessRecord>> run_update_attempts(AutoUpdaterContext& context,
                                                                const std::string& target,
                                                                const UpdateRunOptions& options);

}  // namespace vornu
