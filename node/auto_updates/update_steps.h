// The install steps of an update and the runner that carries them out.
//
// An update is a fixed list of named steps. The runner makes up to ten
// attempts per step, pausing the step's retryDelay between them; one attempt
// runs the step's body, chosen by name, and, when the step asks for it, its
// check up to ten times, 500 ms apart. A body that finds a fault no retry
// can mend (context.attempt.stepGivenUp) ends its step at once. The runner
// and the executor write the step lines: "Step {} retry {}/{}" (WARN),
// "Step \"{}\" failed after {} attempts" and "Verification for step \"{}\"
// failed after {} attempts" (ERROR); the texts of failed attempts and checks
// are dropped. Runs on the calling thread with the context to itself; pauses
// go through its sleeper.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "node/auto_updates/auto_updater_context.h"

namespace vornu {

inline constexpr int UPDATE_STEP_MAX_ATTEMPTS = 10;
inline constexpr int UPDATE_VERIFY_MAX_TRIES = 10;
inline constexpr std::chrono::milliseconds UPDATE_VERIFY_PAUSE{500};
inline constexpr std::chrono::milliseconds UPDATE_STEP_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds APPLY_UPDATE_RETRY_DELAY{5000};

struct AutoUpdaterStep {
    std::optional<std::string> payload;  // finalizeSetup's ready message
    std::chrono::milliseconds retryDelay = UPDATE_STEP_RETRY_DELAY;
    bool failsUpdate = true;      // the tenth failed attempt ends the run
    std::string name;             // selects the body and the check
    bool verify = true;           // run the check after the body
    bool verifyFailsStep = true;  // the tenth failed check fails the attempt

    bool operator==(const AutoUpdaterStep&) const = default;
};

// initializeUpdatePaths ... promoteNewBuild, the four launcher steps, then
// finalizeSetup carrying `payload`.
std::vector<AutoUpdaterStep> build_update_steps(const std::string& payload);
// ensureLauncherDirectories, prepareLauncherExe, prepareLauncherScript,
// setExecutablePermissions.
std::vector<AutoUpdaterStep> build_launcher_steps();
// The step that hands the staged build over to the updater.
AutoUpdaterStep apply_update_step();

// One attempt of one step, its checks included.
Status execute_update_step(AutoUpdaterContext& context, const AutoUpdaterStep& step,
                           bool exit_after_spawn);

// Runs the steps in order; the error is the runner's ERROR text of the first
// step that failed for good.
Status run_update_steps(const std::vector<AutoUpdaterStep>& steps, AutoUpdaterContext& context,
                        bool exit_after_spawn);

}  // namespace vornu
