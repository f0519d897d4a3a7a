/*
 * Turns one socket command event into a single-entry {"commands": [...]} list and runs it under
 * the run-state lock. The deferred actions returned are handed to spawn_command_action_thread
 * after the lock is released.
 */
#include "node/node_management/command_dispatch.h"

#include <utility>
#include <vector>

#include "node/node_management/node_command.h"

namespace vornu {

void dispatch_socket_command(const NodeContext& context, std::string_view action,
                             const SocketPayload& payload, const SocketHandle& socket,
                             const CommandActionServices& services) {
    const Json command = build_node_command(payload, action);
    std::vector<NodeCommandAction> actions;
    {
        auto state = lock_run_state(context.run_state);
        Json list = Json::object();
        list["commands"] = Json::array({command});
        // The current `connection_generation` is passed along so the actions can later tell
        // whether their connection is still the current one.
        actions = run_node_commands(list, context.logger, &*state, state->connection_generation);
    }
    spawn_command_action_thread(std::move(actions), context.run_state, context.logger, context,
                                socket, services);
}

}  // namespace vornu
