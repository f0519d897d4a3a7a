/*
 * Runs the node's server version check behind a flag in the shared run state.
 * run_version_check_guarded tests and sets `version_check_running` in one locked step, and a
 * VersionCheckRunning object clears it once check_server_version returns. Each pass of
 * check_server_version requests the server's version. A failed request is logged and waited out,
 * unless it is a 409, which returns an error. A reply is stored in the run state and compared with
 * this build. A match clears `version_mismatch` and returns success; a mismatch goes to
 * handle_differing_pass, and if that refuses, the check returns an error, otherwise it waits and
 * passes again.
 */
#include "node/node_management/check_server_version.h"

#include <fmt/format.h>

#include <variant>

#include "core/auto_updates/updater_tracker.h"
#include "core/trim_unicode.h"
#include "node/node_management/version_check_request.h"

namespace vornu {
namespace {

// Clears the guard's flag however the check ends.
class VersionCheckRunning {
  public:
    explicit VersionCheckRunning(RunStateHandle runState) : runState_(std::move(runState)) {}
    // Takes the run-state lock itself, so the object must be destroyed while the caller holds no
    // run-state lock; in run_version_check_guarded the locked block has already closed.
    ~VersionCheckRunning() { lock_run_state(runState_)->version_check_running = false; }
    // Not copyable, so the flag is cleared exactly once, when the single guard object dies.
    VersionCheckRunning(const VersionCheckRunning&) = delete;
    VersionCheckRunning& operator=(const VersionCheckRunning&) = delete;

  private:
    RunStateHandle runState_;
};

// Called with the run-state lock held; returns the log text of the first refusal found, checking
// this check's own flag first, then the updater's check, then its restart; nullptr means the check
// may start.
const char* refusal_of_guard(NodeRunState& state) {
    if (state.version_check_running) return "Auto updater version check already running";
    if (is_update_check_in_progress()) return "Auto updater check already in progress";
    if (is_restart_in_progress()) return "Auto updater restart already in progress";
    return nullptr;
}

// Stores the server's texts and compares them with this build.
VersionSyncResult record_and_compare(const ServerVersionInfo& info, const RuntimePaths& paths,
                                     const RunStateHandle& runState) {
    // Filled from the values just stored, so the comparison sees exactly what the run state
    // records: the version as received, the build date and required version trimmed.
    VersionSyncInput input;
    {
        auto state = lock_run_state(runState);
        state->server_version = info.version;
        state->server_build_date = trimmed_unicode(info.buildDate);
        state->server_required_version = trimmed_unicode(info.requiredVersion);
        input.serverVersion = state->server_version;
        input.serverBuildDate = state->server_build_date;
        input.requiredVersion = state->server_required_version;
    }
    // The build's own version and date are read after the lock is released, so the lock covers
    // only the copies.
    const AppContext app = build_app_context(paths);
    input.nodeVersion = app.version;
    input.nodeBuildDate = app.buildDate;
    return compare_versions(input);
}

}  // namespace

Status run_version_check_guarded(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger,
                                 const RunStateHandle& runState, const VersionCheckHooks& hooks) {
    const char* refusal = nullptr;
    {
        // Test and set share one locked block, so of two concurrent callers only one can see no
        // refusal and set the flag.
        auto state = lock_run_state(runState);
        refusal = refusal_of_guard(*state);
        if (!refusal) state->version_check_running = true;
    }
    // A refusal is only logged and returns an empty Status, so the caller goes on as if the check
    // had succeeded.
    if (refusal) {
        log_info(logger, refusal);
        return {};
    }
    // Made only by the caller that set the flag, so a refused caller never clears a check that
    // another caller is running.
    VersionCheckRunning running(runState);
    return check_server_version(connection, config, paths, logger, runState, hooks);
}

Status check_server_version(const ServerConnection& connection, const NodeConfig& config,
                            const RuntimePaths& paths, const Logger& logger,
                            const RunStateHandle& runState, const VersionCheckHooks& hooks) {
    VersionCheckLoopState loop;
    const VersionCheckScope scope{connection, paths, logger, runState, hooks};
    for (;;) {
        log_info(logger, "Checking Server version");
        auto reply = request_server_version(connection, config, logger);
        if (auto* failure = std::get_if<VersionCheckError>(&reply)) {
            log_version_check_error(*failure, logger, hooks.exit);
            // Only a 409 ends the process; an exit that came back (tests) ends the loop.
            if (version_check_409_message(*failure)) return make_error("version check refused");
            // There is no pass limit: failures other than a 409 retry after each wait.
            wait_after_failed_pass(loop, logger, hooks);
            continue;
        }
        const ServerVersionInfo& info = std::get<ServerVersionInfo>(reply);
        const VersionSyncResult sync = record_and_compare(info, paths, runState);
        if (!sync.mismatch) {
            // Takes the lock again separately; record_and_compare released it before comparing.
            lock_run_state(runState)->version_mismatch = false;
            log_info(logger, fmt::format("Node version {} matches Server version {}", app_version(),
                                         info.version));
            return {};
        }
        // A false return from handle_differing_pass ends the check with an error; on true the loop
        // waits and asks again.
        if (!handle_differing_pass(sync, info, loop, scope))
            return make_error("auto-update gate closed");
        wait_after_failed_pass(loop, logger, hooks);
    }
}

}  // namespace vornu
