/*
 * Adapts the updater to the node. Each entry point builds a fresh auto-updater context and copies
 * the caller's sleeper and exit function into it, so these replace the real ones. Update runs go
 * through the attempt loop with the gate check; restarts go straight to the update script.
 */
#include "node/node_management/auto_updater_v2.h"

#include <fmt/format.h>

#include "node/auto_updates/spawn_update_script.h"
#include "node/auto_updates/update_run.h"
#include "node/node_management/prep_auto_update.h"

namespace vornu {

std::optional<std::string> closed_update_gate() {
    std::optional<std::string> message;
    // Both checks run each time; when both gates are closed, the later assignment decides.
    if (is_auto_update_disabled()) message = auto_update_disabled_message();
    if (is_docker_auto_update_blocked()) message = docker_auto_update_message();
    return message;
}

Status run_update_process(const RuntimePaths& paths, const Logger& logger,
                          const ServerConnection& connection, const std::string& targetVersion,
                          const UpdateProcessSettings& settings) {
    AutoUpdaterContext context = new_auto_updater(paths, logger, connection);
    context.sleeper = settings.sleeper;
    context.exitProcess = settings.exitProcess;
    UpdateRunOptions options;
    // The gate is passed as a function and is not checked here.
    options.closedGate = closed_update_gate;
    options.updateServiceUrl = settings.updateServiceUrl;
    auto run = run_update_attempts(context, targetVersion, options);
    // The run's success value is dropped; only its error is passed on.
    if (!run) return make_error(run.error());
    return {};
}

Status run_restart_request(const RuntimePaths& paths, const Logger& logger,
                           const ServerConnection& connection, const std::string& action,
                           const UpdateProcessSettings& settings) {
    auto handed_over = [&] {
        AutoUpdaterContext context = new_auto_updater(paths, logger, connection);
        context.sleeper = settings.sleeper;
        context.exitProcess = settings.exitProcess;
        return spawn_update_script(context, action, true);
    }();
    if (!handed_over) return make_error(handed_over.error());
    // The script call can succeed yet report false; that case becomes the generic failure text,
    // while a real error keeps its own message.
    if (!handed_over.value()) return make_error(fmt::format("Failed to {}", action));
    return {};
}

}  // namespace vornu
