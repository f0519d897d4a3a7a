/*
 * Runs an update to a target version behind two guards. check_update_can_proceed briefly takes a
 * process-wide flag and the context's lock to judge the tracker and the closed gate.
 * run_update_attempts then marks UpdateCheckInProgress and loops up to UPDATE_MAX_ATTEMPTS times.
 * Each attempt resets context.attempt, gets its steps from check_for_update, refuses a held-off
 * release or a run without applyUpdate, and runs the steps. A failed attempt removes its files,
 * may remember the release as failed, pauses and resets the tracker; the last error or
 * context.updaterProcess is returned once the flag is cleared.
 */
#include "node/auto_updates/update_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "core/auto_updates/attempt_artifacts.h"
#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/running_app_guard.h"
#include "core/auto_updates/startup_cleanup_gate.h"
#include "core/auto_updates/update_paths.h"
#include "core/auto_updates/updater_tracker.h"
#include "core/updater/version_store.h"
#include "node/auto_updates/check_for_update.h"
#include "node/auto_updates/release_hold_off.h"
#include "node/auto_updates/update_steps.h"

namespace vornu {
namespace {

// Set only for the span of one check_update_can_proceed call; a caller that finds it already set
// is refused with ANOTHER_CHECK.
std::atomic<bool> UPDATE_CHECK_RUNNING{false};

constexpr const char* ANOTHER_CHECK = "Another check is in progress";

std::string judge(AutoUpdaterContext& context, const ClosedUpdateGate& closedGate, bool& ok) {
    // trackerCache is refreshed from the stored tracker before judging.
    context.trackerCache = get_updater_tracker();
    std::string reason = "Can proceed";
    ok = true;
    const auto refuse = [&](std::string why) {
        ok = false;
        reason = std::move(why);
    };
    // Every check runs and each refusal overwrites the one before, so the reason returned is the
    // last that applied: a closed gate's text beats "Update check in progress", which beats
    // "Restart in progress".
    if (context.trackerCache.RestartInProgress) refuse("Restart in progress");
    if (context.trackerCache.UpdateCheckInProgress) refuse("Update check in progress");
    if (closedGate)
        if (auto gate = closedGate()) refuse(std::move(*gate));
    return reason;
}

ReleaseId release_of(const AutoUpdaterContext& context) {
    return {context.targetVersion, context.archiveSha256};
}

bool has_step(const std::vector<AutoUpdaterStep>& steps, std::string_view name) {
    return std::any_of(steps.begin(), steps.end(),
                       [&](const AutoUpdaterStep& step) { return step.name == name; });
}

// An install of a release that failed within the hour is not downloaded or
// tried again.
Status check_release_hold_off(const AutoUpdaterContext& context,
                              const std::vector<AutoUpdaterStep>& steps) {
    const bool downloads = has_step(steps, "downloadUpdateArchive");
    // A run that only hands over an earlier staged build is never held off; a run that downloads,
    // or has no applyUpdate either, is checked against the remembered release.
    if (!downloads && has_step(steps, "applyUpdate")) return {};
    const auto held = held_off_release(release_of(context), context.nowMs());
    if (!held) return {};
    // The count rounds up, so 90,001 ms left shows as 2 min.
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(held->left).count();
    return make_error(fmt::format("Not {} {} (SHA-256 {}) again for {} min, its install failed: {}",
                                  downloads ? "downloading" : "installing", context.targetVersion,
                                  context.archiveSha256.value_or("none announced"), minutes,
                                  held->reason));
}

// Without a new build staged there is nothing to hand over: the updater would
// only start the same build again, into the same mismatch.
Status check_build_to_hand_over(AutoUpdaterContext& context,
                                const std::vector<AutoUpdaterStep>& steps) {
    if (has_step(steps, "applyUpdate")) return {};
    // Setting nothingToInstall makes end_failed_attempt hold this release off as well.
    context.attempt.nothingToInstall = true;
    return make_error(fmt::format("No new build of {} to install", context.targetVersion));
}

// A failed attempt leaves nothing on the data disk, its staged build
// included (never the folder the node runs from), and a release that came
// in whole and still failed, or held no new build, is held off.
void end_failed_attempt(AutoUpdaterContext& context, const std::string& error) {
    // Only failures that received the whole archive, or found nothing to install, are remembered;
    // network failures leave no hold-off.
    if (context.attempt.archiveReceived || context.attempt.nothingToInstall)
        remember_failed_release(release_of(context), error, context.nowMs());
    const UpdatePaths paths = build_update_paths(context.runtimePaths);
    Status removed =
        remove_attempt_artifacts(paths.launcherDir, update_module_name(context.runtimePaths),
                                 context.runtimePaths.appRootDir);
    if (!context.newVersionDir.empty() &&
        !holds_running_app(context.newVersionDir, context.runtimePaths)) {
        Status staged = remove_path_if_exists(context.newVersionDir);
        // The first error wins: the staged folder's result replaces removed only when removing the
        // attempt's artifacts succeeded.
        if (removed) removed = std::move(staged);
    }
    if (!removed) {
        log_auto_update(context.logger, 2,
                        fmt::format("Failed to remove the attempt's files: {}", removed.error()));
    }
}

}  // namespace

std::pair<bool, std::string> check_update_can_proceed(AutoUpdaterContext& context,
                                                      const ClosedUpdateGate& closedGate) {
    bool expected = false;
    // updateLockHeld refuses re-entry through the same context, and the compare-exchange refuses
    // any concurrent caller; both are released below before returning, so they cover only the
    // judgement.
    if (context.updateLockHeld || !UPDATE_CHECK_RUNNING.compare_exchange_strong(expected, true)) {
        log_auto_update(context.logger, 2, ANOTHER_CHECK);
        return {false, ANOTHER_CHECK};
    }
    context.updateLockHeld = true;
    bool ok = true;
    std::string reason = judge(context, closedGate, ok);
    if (!ok) log_auto_update(context.logger, 2, reason);
    context.updateLockHeld = false;
    UPDATE_CHECK_RUNNING.store(false);
    return {ok, reason};
}

Result<std::optional<UpdaterProcessRecord>> run_update_attempts(AutoUpdaterContext& context,
                                                                const std::string& target,
                                                                const UpdateRunOptions& options) {
    wait_for_startup_cleanup(context.logger);
    context.updaterProcess.reset();
    log_auto_update(context.logger, 0, "Starting update process");
    const auto [ok, reason] = check_update_can_proceed(context, options.closedGate);
    if (!ok) {
        std::string refusal = fmt::format("Cannot do update: {}", reason);
        log_auto_update(context.logger, 2, refusal);
        return make_error(std::move(refusal));
    }
    // Stored as well as cached, so a later judge() refuses with "Update check in progress"; if
    // storing fails, no attempt runs.
    context.trackerCache.UpdateCheckInProgress = true;
    if (Status set = set_updater_tracker(UpdaterTrackerKey::UpdateCheckInProgress, true); !set)
        return make_error(set.error());

    // An empty address in the options falls back to UPDATE_SERVICE_URL.
    const std::string serviceUrl = options.updateServiceUrl.empty()
                                       ? std::string(UPDATE_SERVICE_URL)
                                       : options.updateServiceUrl;
    std::optional<std::string> attemptError;
    for (int attempt = 1; attempt <= UPDATE_MAX_ATTEMPTS; ++attempt) {
        log_auto_update(context.logger, 0,
                        fmt::format("Attempt {}/{}", attempt, UPDATE_MAX_ATTEMPTS));
        // Clearing the attempt state keeps archiveReceived or nothingToInstall of an earlier
        // attempt from deciding this attempt's hold-off.
        context.attempt = {};
        Status outcome = [&]() -> Status {
            auto steps = check_for_update(context, target, true, serviceUrl);
            if (!steps) return make_error(steps.error());
            if (Status held = check_release_hold_off(context, *steps); !held) return held;
            if (Status due = check_build_to_hand_over(context, *steps); !due) return due;
            log_auto_update(context.logger, 0, fmt::format("{} steps to run", steps->size()));
            return run_update_steps(*steps, context, true);
        }();
        // Success clears earlier attempts' errors, so the final return gives the updater record
        // instead.
        if (outcome) {
            attemptError.reset();
            break;
        }
        log_auto_update(context.logger, 1,
                        fmt::format("Attempt {}/{} failed", attempt, UPDATE_MAX_ATTEMPTS));
        if (attempt == UPDATE_MAX_ATTEMPTS)
            log_auto_update(
                context.logger, 1,
                fmt::format("Update failed after {} attempts: {}", attempt, outcome.error()));
        attemptError = outcome.error();
        end_failed_attempt(context, outcome.error());
        // The pause also comes after the last attempt, before the flag is cleared.
        context.sleeper(UPDATE_ATTEMPT_DELAY);
        if (Status reset = reset_updater_tracker(context.trackerCache, true); !reset)
            return make_error(reset.error());
    }
    log_auto_update(context.logger, 0, "Update process finished");
    context.trackerCache.UpdateCheckInProgress = false;
    if (Status set = set_updater_tracker(UpdaterTrackerKey::UpdateCheckInProgress, false); !set)
        return make_error(set.error());
    if (attemptError) return make_error(*attemptError);
    // Reset at the start of this run, it holds only what this run's steps stored, and it may be
    // empty.
    return context.updaterProcess;
}

}  // namespace vornu
