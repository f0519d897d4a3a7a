/*
 * Carries out the server's restart command in one of two ways. restart_mode_message picks the way:
 * when it returns a message, restart_node logs it, pauses and exits. Otherwise restart_node hands
 * the request to the updater through the hooks and logs at ERROR only when the hand-over reports a
 * failure.
 */
#include "node/node_management/restart_module.h"

#include "core/block_on_fresh_runtime.h"
#include "core/env.h"
#include "node/node_management/auto_updater_v2.h"

namespace vornu {

std::optional<std::string> restart_mode_message(const RuntimePaths& paths) {
    if (!paths.isProduction) return std::string("Restarting in development mode");
    if (env_equals("inContainer", "true"))
        return std::string("Restarting in Docker, process will exit and service will restart");
    return std::nullopt;
}

RestartHooks default_restart_hooks() {
    RestartHooks hooks;
    // Wrapped in a lambda so the hook has the same callable type that tests replace.
    hooks.restart_request = [](const RuntimePaths& paths, const Logger& logger,
                               const ServerConnection& connection, const std::string& action) {
        return run_restart_request(paths, logger, connection, action);
    };
    return hooks;
}

void restart_node(const RuntimePaths& paths, const Logger& logger,
                  const ServerConnection& connection, const RestartHooks& hooks) {
    if (const auto message = restart_mode_message(paths)) {
        log_info(logger, *message);
        // Both the pause and the exit go through hooks, so a test can run this path without
        // sleeping or ending the process.
        hooks.sleep(RESTART_EXIT_PAUSE);
        hooks.exit(0);
        return;  // only a test's exit hook comes back
    }
    const std::string action = "restart";
    // The hook's Status is the only result; `action` is passed by reference into the lambda and
    // lives until this call returns.
    const Status handed_over = block_on_fresh_runtime(
        [&] { return hooks.restart_request(paths, logger, connection, action); });
    // On success the function returns without logging anything.
    if (handed_over) return;
    log_error(logger, "Failed to spawn " + action + " update script: " + handed_over.error());
}

}  // namespace vornu
