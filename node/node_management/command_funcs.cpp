#include "node/node_management/command_funcs.h"

#include <utility>

#include "core/thread_handler.h"
#include "node/plugins/download_plugins.h"

namespace vornu {
namespace {

void sync_plugins(const SyncPluginsAction& action, const RunStateHandle& run_state,
                  const Logger& logger, const NodeContext& context,
                  const CommandActionServices& services) {
    log_info(logger, "Node plugin sync command received");
    // A failed download still ends the sync: the node works with the plugins it has.
    services.sync_plugins(context, logger);
    {
        auto state = lock_run_state(run_state);
        if (state->registered && state->connection_generation == action.generation) {
            state->plugins_synced = true;
            return;
        }
    }
    log_warn(logger,
             "Ignoring stale node plugin sync completion from an older connection lifecycle");
}

}  // namespace

CommandActionServices default_command_action_services() {
    CommandActionServices services;
    services.sync_plugins = [](const NodeContext& context, const Logger& logger) {
        run_download_plugins_thread(context.config, context.paths, logger);
    };
    return services;
}

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket) {
    spawn_command_action_thread(std::move(actions), run_state, logger, context, socket,
                                default_command_action_services());
}

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket,
                                 CommandActionServices services) {
    if (actions.empty()) return;
    auto thread = spawn_thread(
        "vornu-node-command-actions", [actions = std::move(actions), run_state, logger, context,
                                       socket, services = std::move(services)] {
            for (const auto& action : actions) {
                run_command_action(action, run_state, logger, context, socket, services);
            }
        });
    if (!thread) {
        log_error(logger, "Unable to spawn node command action thread: " + thread.error());
        return;
    }
    thread->detach();
}

void run_command_action(const NodeCommandAction& action, const RunStateHandle& run_state,
                        const Logger& logger, const NodeContext& context,
                        const SocketHandle& /*socket*/, const CommandActionServices& services) {
    if (const auto* sync = std::get_if<SyncPluginsAction>(&action)) {
        sync_plugins(*sync, run_state, logger, context, services);
    }
}

}  // namespace vornu
