// The socket link's event handlers: what the node does with each event the
// server (or the client library) delivers, and what it answers.
//
// Connect, close, error and "connect_error" follow the connection itself and
// keep the attempt's link flags, the run state's registration and the
// reconnect delay; "/node/connected" registers the node (a new connection
// generation) and hands the initial plugin sync to a command-action thread;
// seven command events go to the command dispatcher, three of them with a 200
// acknowledgement on their "-response" event; two questions (the node log, the
// initial plugin download) are answered at once.
// Threads: the client runs the handlers one at a time on its handler thread.
// They take the run-state lock only for their few reads and writes, and the
// last-registration time's lock only to store the time, never both at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/socketio/socketio_client.h"
#include "node/node_management/node_context.h"
#include "node/node_management/socket_link_state.h"

namespace vornu {

inline constexpr const char* NODE_SOCKET_NAMESPACE = "/node";

// The server version gate run before each connection and after each
// registration; production runs run_version_check_guarded.
using VersionGate = std::function<Status(const NodeContext&)>;
Status run_version_gate(const NodeContext& context);

// Hands a server command (its action name, payload and the client handle for
// replies) to the command dispatcher; production runs dispatch_socket_command.
using CommandDispatch = std::function<void(const NodeContext&, std::string_view action,
                                           const SocketPayload&, const SocketHandle&)>;

// At most one JSON value of a payload: the first argument of a list (none
// for an empty one); a text parsed as JSON, or the text itself as a string.
std::optional<Json> first_payload_value(const SocketPayload& payload);

// The error object of a connect error's first payload value: a string is
// read from its first '{' as JSON when that parses; any other value is itself.
Json connect_error_object(const Json& value);

// The details of an error object: its `data` member when that is an object,
// else the error object itself when it is an object.
std::optional<Json> connect_error_details(const Json& error);

// Emits `event` with the number as its only argument; a failure is dropped.
void emit_socket_ack(const SocketHandle& socket, std::string_view event, int64_t number);

void handle_socket_close(const Logger& logger, const LinkFlags& flags, const RunStateHandle& state);
void handle_connect_error(const NodeContext& context, const LinkFlags& flags,
                          const ReconnectDelay& delay, const SocketPayload& payload);
void handle_node_connected(const NodeContext& context, const VersionGate& version_gate,
                           const SocketPayload& payload, const SocketHandle& socket);
void reply_node_log(const Logger& logger, const SocketHandle& socket);
void reply_init_plugin_download(const Logger& logger, const RunStateHandle& state,
                                const SocketHandle& socket);

// Registers the fourteen handlers on a client that has not connected yet.
// The acknowledgement of "/api/v2/restart-node" goes out before its dispatch;
// those of "/api/v2/cancel-worker-item" and "/api/v2/kill-worker" after it.
void register_socket_handlers(SocketClient& client, const NodeContext& context,
                              const LinkFlags& flags, const ReconnectDelay& delay,
                              const VersionGate& version_gate, const CommandDispatch& dispatch);

}  // namespace vornu
