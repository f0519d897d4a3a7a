// The command dispatcher: one server command event becomes a `NodeCommand`,
// is run under the run-state lock, and its deferred actions go to a
// command-action thread.
//
// Runs on the socket client's handler thread, one event at a time. Worker
// stop requests are passed on while the lock is held (run state first, then a
// worker's own state); the lock is released before the actions are handed
// on, so nothing slow runs under it or on the handler thread.
#pragma once

#include <string_view>

#include "core/socketio/socketio_client.h"
#include "node/node_management/command_funcs.h"
#include "node/node_management/node_context.h"

namespace vornu {

// With the given services for the actions (tests); the socket link uses
// dispatch_socket_command, which passes the production services.
void dispatch_socket_command(const NodeContext& context, std::string_view action,
                             const SocketPayload& payload, const SocketHandle& socket,
                             const CommandActionServices& services);

}  // namespace vornu
