// AutoUpdaterContext: the one object an update run, a restart request or the
// start-up clean-up works on.
//
// Made by new_auto_updater from the caller's paths, logger and server
// connection (own copies) and a snapshot of the updater tracker; the update
// check fills in the target, the download address and the archive's digest,
// the install steps the per-run paths, as the run goes on. The snapshot does
// not follow later changes of the tracker until the run refreshes it. The
// run's pauses go through `sleeper` and its archive download runs under
// `downloadLimits`, so tests can record the one and size the other; the
// hand-over ends the node through `exitProcess`. Belongs
// to one run and is used by one thread at a time; it has no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/auto_updates/updater_tracker.h"
#include "core/clock.h"
#include "core/config/runtime_paths.h"
#include "core/http/http_client.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/sleeper.h"
#include "node/utils/server_connection.h"

namespace vornu {

// The updater process once it has been started.
struct UpdaterProcessRecord {
    std::string status;  // "OK"
    int pid = 0;
    bool spawned = false;
};

// What one attempt has learnt so far; cleared when the attempt starts.
struct UpdateAttemptState {
    int digestMismatches = 0;       // downloads whose digest differed from the announced one
    bool archiveReceived = false;   // a whole archive came in, its digest right or wrong
    bool stepGivenUp = false;       // the current step found a fault retrying cannot mend
    bool nothingToInstall = false;  // the release holds no build but the running one
};

struct AutoUpdaterContext {
    RuntimePaths runtimePaths;
    Logger logger;
    ServerConnection serverClient;  // with its own copy of the logger
    UpdaterTracker trackerCache;
    std::string targetVersion;
    std::string downloadUrl;
    // The archive's SHA-256 as its build manifest gives it; nothing when the
    // manifest has none or was not read. Every update check sets it anew.
    std::optional<std::string> archiveSha256;
    std::filesystem::path archivePath;
    std::filesystem::path downloadPath;
    std::filesystem::path newVersionDir;
    std::filesystem::path unzipDir;
    UpdateAttemptState attempt;
    std::optional<UpdaterProcessRecord> updaterProcess;
    bool updateLockHeld = false;
    Sleeper sleeper = real_sleep;
    // Names the hand-over's signal file and times a failed release's hold-off.
    std::function<uint64_t()> nowMs = now_epoch_ms;
    ExitProcess exitProcess = exit_process;  // the end of the node after a hand-over
    HttpLimits downloadLimits;               // plain_fetch_limits()
};

AutoUpdaterContext new_auto_updater(const RuntimePaths& paths, const Logger& logger,
                                    const ServerConnection& connection);

}  // namespace vornu
