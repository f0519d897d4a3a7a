// Command actions: the work of the server's commands that runs on a
// "vornu-node-command-actions" thread, away from the socket handler thread.
//
// Each non-empty hand-off starts its own detached thread, which runs its
// actions in order and ends; several can run at once. The plugin sync of a
// connection is the one action built so far: it marks the node ready for work
// (`plugins_synced`) only when its connection is still the current one, so a
// sync that outlives its connection is harmless. Restart, file sync, scans and
// automation runs come with the node's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "core/logger.h"
#include "core/socketio/socketio_client.h"
#include "node/node_management/node_context.h"

namespace vornu {

// The initial plugin sync of the connection that `generation` names.
struct SyncPluginsAction {
    uint64_t generation = 0;
};

using NodeCommandAction = std::variant<SyncPluginsAction>;

// How an action reaches the services it uses; tests replace them.
struct CommandActionServices {
    // Downloads the plugins and returns when the sync has ended (its outcome
    // is logged, not returned).
    std::function<void(const NodeContext&, const Logger&)> sync_plugins;
};

CommandActionServices default_command_action_services();

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket);
void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket,
                                 CommandActionServices services);

// Runs one action on the calling thread.
void run_command_action(const NodeCommandAction& action, const RunStateHandle& run_state,
                        const Logger& logger, const NodeContext& context,
                        const SocketHandle& socket, const CommandActionServices& services);

}  // namespace vornu
