// The hand-over of a staged build, or of a restart, to the updater process.
//
// Single-flight through RestartInProgress of the updater tracker. It fills
// the updater's record (the application folder the node runs from, whatever
// its name, the last-run name, the server's killAll setting, the
// service-manager probe, the container flag), refuses with an ERROR when the
// launcher the node would come back through cannot start, ends a leftover
// updater when killAll is set, prepares the launcher files, starts the
// updater detached (own session, null streams, no inherited descriptors,
// spared by the node's exit) and waits up to 31 probes, 1 s apart, for its
// signal file.
// Then, with exit_after_spawn, the node ends: at once (code 0, 1 s later)
// when nothing else restarts it; under a service manager or in a container
// it waits for the updater to end and exits 1, so the hand-over finishes
// within the service's life. Runs on the calling thread; every pause goes
// through the context's sleeper, the end through its exitProcess.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"
#include "node/auto_updates/auto_updater_context.h"

namespace vornu {

inline constexpr int SIGNAL_FILE_PROBES = 31;
inline constexpr std::chrono::milliseconds SIGNAL_PROBE_PAUSE{1000};
inline constexpr std::chrono::milliseconds EXIT_AFTER_SIGNAL_PAUSE{1000};
inline constexpr std::chrono::milliseconds UPDATER_WAIT_PAUSE{1000};

// The updater's record when the node keeps running; nothing when the call
// was refused (a hand-over already under way) or the updater never
// signalled; or the error. With exit_after_spawn a successful hand-over
// does not return (unless the context's exitProcess does).
Result<std::optional<UpdaterProcessRecord>> spawn_update_script(AutoUpdaterContext& context,
                                                                const std::string& action,
                                                                bool exit_after_spawn);

}  // namespace vornu
