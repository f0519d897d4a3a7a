// Command actions: the work of the server's commands that runs on a
// "vornu-node-command-actions" thread, away from the socket handler thread.
//
// Not available in this build: the plugin sync, restart, file sync, scans and
// automation runs come with the node's commands. Until then a hand-off logs
// that the actions are not available and drops them, so `plugins_synced`
// stays false and the node does not take work.
#pragma once

#include <cstdint>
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

void spawn_command_action_thread(std::vector<NodeCommandAction> actions,
                                 const RunStateHandle& run_state, const Logger& logger,
                                 const NodeContext& context, const SocketHandle& socket);

}  // namespace vornu
