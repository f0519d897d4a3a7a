// The socket link: the node's one socket.io connection to the server's
// "/node" namespace, and its own reconnection loop.
//
// One thread, started once by start_socket_client, owns the link for the
// life of the process. Each pass of its loop runs the version gate, builds a
// new client whose opening headers carry the registration payload, connects,
// waits up to 30 s for the connect event, watches the live connection, and
// after any end sleeps the reconnect delay. The client library's own
// reconnection is never used. Other threads reach the link only by emitting
// replies through the handle an event brought, and by sending on the
// reconnect-request channel. While it waits for the connect event the loop
// polls every 100 ms; while it watches a live connection it sleeps until the
// connection ends or a request arrives, either of which wakes it at once
// (well within the 250 ms the watch is allowed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "core/sleeper.h"
#include "core/socketio/socketio_client.h"
#include "node/node_management/node_context.h"
#include "node/node_management/reconnect_channel.h"
#include "node/node_management/socket_events.h"
#include "node/node_management/socket_link_state.h"

namespace vornu {

inline constexpr std::chrono::seconds CONNECT_EVENT_WAIT{30};
inline constexpr std::chrono::milliseconds CONNECT_EVENT_POLL{100};
// The longest a reconnect request or a closed link may take to end the
// watch of a live connection.
inline constexpr std::chrono::milliseconds LIVE_LINK_BOUND{250};

// Hands a server command to the command dispatcher (command_dispatch.h)
// with the node's own command-action services.
void dispatch_socket_command(const NodeContext& context, std::string_view action,
                             const SocketPayload& payload, const SocketHandle& socket);

// What the loop does to the world; tests replace the waits, the gate and the
// command dispatcher.
struct SocketLinkHooks {
    VersionGate version_gate = run_version_gate;
    CommandDispatch dispatch = dispatch_socket_command;
    Sleeper sleep = real_sleep;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// What the link thread keeps from one pass to the next.
struct SocketLinkLoop {
    NodeContext context;
    ReconnectReceiver requests;
    ReconnectDelay delay = make_reconnect_delay();
    SocketLinkHooks hooks;
};

// The opening headers of a connection: nodeid, nodeversion, x-api-key, config.
std::vector<std::pair<std::string, std::string>> socket_opening_headers(
    const NodeContext& context, bool plugins_synced, std::string_view server_version);

// One pass of the loop, from the drain of the channel to the end of the
// sleep after the attempt.
void run_socket_link_pass(SocketLinkLoop& loop);

// The thread body: passes for ever.
[[noreturn]] void run_socket_client(NodeContext context, ReconnectReceiver requests);

// Starts the link thread (unnamed, detached); returns the sending end of the
// reconnect-request channel and the context's last-registration time. A
// thread that cannot be started throws "failed to spawn thread".
std::pair<ReconnectSender, std::shared_ptr<LastRegistrationTime>> start_socket_client(
    const NodeContext& context);

}  // namespace vornu
