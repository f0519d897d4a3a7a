// The server's sync-file request: an unmapped node sends one file of its
// cache to the server.
//
// The node first answers on "/api/v2/sync-file-response" whether it will send
// the file, then uploads it once over HTTP. Only files inside the cache folder
// (`unmappedNodeCache`) are sent: the path must lie under the cache folder
// component by component once "." and ".." are resolved, and still once
// symbolic links are resolved; with no cache folder configured nothing is
// sent. Runs on a command-action thread, never on the socket's handler
// thread; takes no run-state lock.
#pragma once

#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/socketio/socketio_client.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_context.h"

namespace vornu {

// Emits {"reqID", "response"}; a failed emit is logged at WARN.
void emit_sync_file_response(const SocketHandle& socket, const std::string& req_id, bool response,
                             const Logger& logger);

void handle_sync_file_request(const Json& request, const NodeContext& context,
                              const NodeConfig& config, const SocketHandle& socket,
                              const Logger& logger);

}  // namespace vornu
