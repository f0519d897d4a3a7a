/*
 * Builds the step lists of an update and runs them. build_update_steps gives the list from
 * initializeUpdatePaths through finalizeSetup, and apply_update_step gives the separate hand-over
 * step. run_update_steps drives each step through execute_update_step, which looks up the body and
 * check by name. The runner clears stepGivenUp before each step, so a flag set by an earlier step
 * cannot end the current one.
 */
#include "node/auto_updates/update_steps.h"

#include <fmt/format.h>

#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/update_paths.h"
#include "node/auto_updates/update_step_bodies.h"

namespace vornu {
namespace {

constexpr int kError = 1;
constexpr int kWarn = 2;

// Every default: a 500 ms retry delay, the check run after the body, and the run failed after ten
// attempts.
AutoUpdaterStep install_step(std::string name) {
    AutoUpdaterStep step;
    step.name = std::move(name);
    return step;
}

}  // namespace

std::vector<AutoUpdaterStep> build_launcher_steps() {
    std::vector<AutoUpdaterStep> steps;
    for (const char* name : {"ensureLauncherDirectories", "prepareLauncherExe",
                             "prepareLauncherScript", "setExecutablePermissions"}) {
        steps.push_back(install_step(name));
    }
    return steps;
}

std::vector<AutoUpdaterStep> build_update_steps(const std::string& payload) {
    std::vector<AutoUpdaterStep> steps;
    for (const char* name :
         {"initializeUpdatePaths", "ensureBaseDirectories", "cleanupPreviousArtifacts",
          "downloadUpdateArchive", "finalizeDownloadArchive", "unpackArchive", "promoteNewBuild"}) {
        steps.push_back(install_step(name));
    }
    for (AutoUpdaterStep& step : build_launcher_steps())
        steps.push_back(std::move(step));
    // finalizeSetup carries the payload and skips its check, which is succeed in any case.
    AutoUpdaterStep finalize = install_step("finalizeSetup");
    finalize.payload = payload;
    finalize.verify = false;
    finalize.verifyFailsStep = false;
    steps.push_back(std::move(finalize));
    return steps;
}

AutoUpdaterStep apply_update_step() {
    AutoUpdaterStep step = install_step("applyUpdate");
    // applyUpdate pauses 5 s between attempts instead of 500 ms and is never checked.
    step.retryDelay = APPLY_UPDATE_RETRY_DELAY;
    step.verify = false;
    step.verifyFailsStep = false;
    return step;
}

Status execute_update_step(AutoUpdaterContext& context, const AutoUpdaterStep& step,
                           bool exit_after_spawn) {
    const UpdateStepFunctions* functions = find_update_step(step.name);
    if (functions == nullptr) return make_error("Unknown auto updater step: " + step.name);
    {
        // Paths are built fresh for the body and again for each check, from the current runtime
        // paths.
        const UpdatePaths paths = build_update_paths(context.runtimePaths);
        if (auto done = functions->body(context, paths, exit_after_spawn); !done) return done;
    }
    if (!step.verify) return {};
    // With verifyFailsStep set, tries 1 to 9 fail with a 500 ms pause after each, and the tenth
    // failure returns the error after 4.5 s in all. Without it, the tenth failure also pauses, and
    // the step then counts as passed.
    for (int attempt = 1; attempt <= UPDATE_VERIFY_MAX_TRIES; ++attempt) {
        const UpdatePaths paths = build_update_paths(context.runtimePaths);
        if (functions->check(context, paths)) return {};
        if (attempt == UPDATE_VERIFY_MAX_TRIES && step.verifyFailsStep) {
            std::string text = fmt::format("Verification for step \"{}\" failed after {} attempts",
                                           step.name, attempt);
            log_auto_update(context.logger, kError, text);
            return make_error(std::move(text));
        }
        context.sleeper(UPDATE_VERIFY_PAUSE);
    }
    return {};
}

Status run_update_steps(const std::vector<AutoUpdaterStep>& steps, AutoUpdaterContext& context,
                        bool exit_after_spawn) {
    for (size_t position = 0; position < steps.size(); ++position) {
        const AutoUpdaterStep& step = steps[position];
        // Clears the flag so a give-up from an earlier step cannot end this one.
        context.attempt.stepGivenUp = false;
        for (int attempt = 1; attempt <= UPDATE_STEP_MAX_ATTEMPTS; ++attempt) {
            if (execute_update_step(context, step, exit_after_spawn)) break;
            const bool givenUp = context.attempt.stepGivenUp;
            // A give-up ends the run at once. For example, digest mismatches on attempts 1 and 2
            // of downloadUpdateArchive give the error "Step "downloadUpdateArchive" failed after 2
            // attempts". A step with failsUpdate false moves on instead.
            if ((attempt == UPDATE_STEP_MAX_ATTEMPTS || givenUp) && step.failsUpdate) {
                std::string text =
                    fmt::format("Step \"{}\" failed after {} attempts", step.name, attempt);
                log_auto_update(context.logger, kError, text);
                return make_error(std::move(text));
            }
            // Reached only when failsUpdate is false: a give-up moves to the next step without
            // logging a retry or pausing.
            if (givenUp) break;
            log_auto_update(context.logger, kWarn,
                            fmt::format("Step {} retry {}/{}", position + 1, attempt,
                                        UPDATE_STEP_MAX_ATTEMPTS));
            context.sleeper(step.retryDelay);
        }
    }
    return {};
}

}  // namespace vornu
