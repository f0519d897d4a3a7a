/*
 * Decides what a node does when its version differs from the server's, and paces the version-check
 * loop. handle_differing_pass sets the mismatch flag, resets the back-off when the target changes,
 * then applies the gates in order: auto update disabled or Docker blocked end the process, server
 * opt-out waits, otherwise hand_over_to_update runs. wait_after_failed_pass counts the pass in
 * VersionCheckLoopState and sleeps the time version_check_backoff computes. All effects go through
 * VersionCheckHooks.
 */
#include "node/node_management/prep_auto_update.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "core/auto_updates/dev_version_utils.h"
#include "core/env.h"
#include "core/env_flags.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::optional<std::string> env_text(const std::string& name) {
    auto value = env_raw(name);
    // An unset variable and one that is not valid UTF-8 both give nullopt, so the messages below
    // show their default text.
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string joined_messages(const VersionSyncResult& sync) {
    std::string joined;
    for (const auto& message : sync.messages) {
        // Messages are joined with ". " before trimming; for example, "a" and "b" give "a. b".
        if (!joined.empty()) joined += ". ";
        joined += message;
    }
    return trimmed_unicode(joined);
}

void report_update_failure(const Logger& logger, const std::string& error) {
    // The error is written twice, once with the prefix and once bare.
    log_error(logger, fmt::format("[AutoUpdate] Update failed: {}", error));
    log_error(logger, error);
}

// Hands the target to the update run, which normally ends the process.
void hand_over_to_update(const std::string& target, const VersionCheckScope& scope) {
    const Logger& logger = scope.logger;
    // The target names files and addresses of the update; refuse anything
    // that could reach outside them.
    if (Status safe = check_target_version_text(target); !safe) {
        report_update_failure(logger, safe.error());
        return;
    }
    log_info(logger, "Attempting to auto update node");
    log_info(logger, fmt::format("[AutoUpdate] Updating to {}", target));
    size_t running = 0;
    {
        // The lock is held only for reaping and counting, and is released before the long-running
        // update.
        auto state = lock_run_state(scope.runState);
        running = scope.hooks.reap_and_count_workers(*state, logger);
    }
    log_info(logger, "Preparing for auto update");
    // Running workers do not stop the update; they only change which line is logged.
    if (running > 0)
        log_warn(logger, "Forcing node update");
    else
        log_info(logger, "No workers running, auto updating node");

    const Status updated = scope.hooks.run_update(scope.paths, logger, scope.connection, target);
    // Success here means the update returned without the process ending, which is logged as a
    // warning.
    if (updated) {
        log_warn(logger, "[AutoUpdate] Update completed but process did not restart");
        log_warn(logger, "[AutoUpdate] Update did not result in restart");
    } else {
        report_update_failure(logger, updated.error());
    }
}

}  // namespace

bool is_auto_update_disabled() {
    return is_flatpak() || env_equals("enableAutoUpdater", "false");
}

std::string auto_update_disabled_message() {
    if (is_flatpak()) return "Auto update disabled in Flatpak. Use Flatpak to update Vornu.";
    return fmt::format(
        "Auto update disabled by environment variable \"enableAutoUpdater\". Environment "
        "variable is currently set to: \"{}\"",
        env_text("enableAutoUpdater").value_or(""));
}

bool is_docker_auto_update_blocked() {
    // In a container, any value other than exactly "true", or no value, blocks the update.
    return in_container() && !env_equals("enableDockerAutoUpdater", "true");
}

std::string docker_auto_update_message() {
    return fmt::format(
        "Auto update not supported in Docker. You can enable it by setting the environment "
        "variable \"enableDockerAutoUpdater\" to \"true\" but this is not recommended for "
        "production systems. Environment variable is currently set to: \"{}\"",
        env_text("enableDockerAutoUpdater").value_or("undefined"));
}

std::chrono::milliseconds version_check_backoff(uint32_t failures) {
    // Failures up to 60 wait the base 10 s. From there, each failure doubles the wait, and the
    // loop stops once the cap is reached, so the value cannot overflow. For example, 61 gives 20
    // s, 68 gives 2560 s, and 69 would give 5120 s, which is clamped to one hour.
    const uint32_t exponent =
        failures >= VERSION_CHECK_BASE_PASSES ? failures - VERSION_CHECK_BASE_PASSES : 0;
    uint64_t wait = VERSION_CHECK_BASE_WAIT_MS;
    for (uint32_t i = 0; i < exponent && wait < VERSION_CHECK_MAX_WAIT_MS; ++i)
        wait *= 2;
    return std::chrono::milliseconds(std::min(wait, VERSION_CHECK_MAX_WAIT_MS));
}

void wait_after_failed_pass(VersionCheckLoopState& loop, const Logger& logger,
                            const VersionCheckHooks& hooks) {
    // Saturating increment, so a very long run cannot wrap back to the base wait.
    if (loop.failures < std::numeric_limits<uint32_t>::max()) ++loop.failures;
    const std::chrono::milliseconds wait = version_check_backoff(loop.failures);
    // The back-off line is written only once the doubling has begun.
    if (loop.failures > VERSION_CHECK_BASE_PASSES)
        log_warn(logger, fmt::format("[AutoUpdate] Backing off for {}s after {} failed attempts",
                                     wait.count() / 1000, loop.failures));
    hooks.sleep(wait);
}

bool handle_differing_pass(const VersionSyncResult& sync, const ServerVersionInfo& info,
                           VersionCheckLoopState& loop, const VersionCheckScope& scope) {
    const Logger& logger = scope.logger;
    // Set before any gate, so worker-limit replies stop being applied even when the process goes
    // on; nothing here clears it.
    lock_run_state(scope.runState)->version_mismatch = true;
    log_error(logger, joined_messages(sync));

    const std::string& target = sync.targetVersion;
    // The reset is skipped on the first differing pass, when no target has been recorded yet.
    if (!loop.lastTarget.empty() && loop.lastTarget != target) {
        log_info(logger, fmt::format("[AutoUpdate] Target changed from {} to {}, resetting backoff",
                                     loop.lastTarget, target));
        loop.failures = 0;
    }
    loop.lastTarget = target;

    if (is_auto_update_disabled()) {
        log_warn(logger, auto_update_disabled_message());
        // False is still returned in case hooks.exit returns, as a test replacement may.
        scope.hooks.exit(1);
        return false;
    }
    if (is_docker_auto_update_blocked()) {
        log_warn(logger, docker_auto_update_message());
        scope.hooks.exit(1);
        return false;
    }
    if (!info.autoUpdateNodes) {
        log_error(logger,
                  "Auto updating non-Docker Nodes is not enabled, you can enable this on the "
                  "Options tab in Vornu");
        // True without an update: the loop waits and checks again.
        return true;
    }
    hand_over_to_update(target, scope);
    return true;
}

}  // namespace vornu
