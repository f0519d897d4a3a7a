// The auto-update decision: what a node whose version differs from the
// server's does, and how long it waits before the next version check.
//
// Closed gates (Flatpak, enableAutoUpdater "false", a container without
// enableDockerAutoUpdater "true") end the process with code 1; a server with
// `autoUpdateNodes` off makes the node wait; otherwise the node hands over to
// the update run. Every failed or differing pass waits VERSION_CHECK_BACKOFF:
// 10 s for the first 60, then doubling up to one hour. Runs on the checking
// thread; the run-state lock is held only to set the mismatch flag and to
// count workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/result.h"
#include "node/node_management/auto_updater_v2.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/server_version_info.h"
#include "node/node_management/version_sync.h"
#include "node/utils/json_posts.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr uint64_t VERSION_CHECK_BASE_WAIT_MS = 10000;
inline constexpr uint64_t VERSION_CHECK_MAX_WAIT_MS = 3600000;
inline constexpr uint32_t VERSION_CHECK_BASE_PASSES = 60;

// What the version check does to the world: production defaults; tests
// replace the waits, the process end, the update run and the worker count.
struct VersionCheckHooks {
    std::function<void(std::chrono::milliseconds)> sleep = sleep_on_this_thread;
    ExitProcess exit = exit_process;
    std::function<Status(const RuntimePaths&, const Logger&, const ServerConnection&,
                         const std::string&)>
        run_update = [](const RuntimePaths& paths, const Logger& logger,
                        const ServerConnection& connection, const std::string& target) {
            return run_update_process(paths, logger, connection, target);
        };
    std::function<size_t(NodeRunState&, const Logger&)> reap_and_count_workers =
        reap_and_count_running_workers;
};

// Kept between the passes of one run of the version-check loop.
struct VersionCheckLoopState {
    uint32_t failures = 0;  // saturates
    std::string lastTarget;
};

// Everything one differing pass needs.
struct VersionCheckScope {
    const ServerConnection& connection;
    const RuntimePaths& paths;
    const Logger& logger;
    const RunStateHandle& runState;
    const VersionCheckHooks& hooks;
};

bool is_auto_update_disabled();
std::string auto_update_disabled_message();
bool is_docker_auto_update_blocked();
std::string docker_auto_update_message();

// The wait after the n-th counted failure.
std::chrono::milliseconds version_check_backoff(uint32_t failures);

// Counts one failed or differing pass, writes the back-off line past the
// 60th, and sleeps.
void wait_after_failed_pass(VersionCheckLoopState& loop, const Logger& logger,
                            const VersionCheckHooks& hooks);

// A differing pass: sets the mismatch flag, applies the gates and hands over
// to the update run. Returns false when the process must end with code 1
// (already asked of hooks.exit); true when the loop goes on to its wait.
bool handle_differing_pass(const VersionSyncResult& sync, const ServerVersionInfo& info,
                           VersionCheckLoopState& loop, const VersionCheckScope& scope);

}  // namespace vornu
