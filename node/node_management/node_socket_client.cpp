/*
 * Runs the node's socket link as one endless loop of passes on a detached thread. Each pass drains
 * stale reconnect requests, passes the version gate, copies the sync flag and server version out
 * under the run-state lock, and builds a client whose headers carry the registration payload. It
 * then connects, waits for the connect event and watches the live link. The shared LinkFlags carry
 * connected/ended state and a wake function between the event handlers and the loop.
 * ReconnectDelay is shared with the handlers and read for the sleep that ends each pass.
 */
#include "node/node_management/node_socket_client.h"

#include <exception>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/node_error.h"
#include "core/thread_handler.h"
#include "core/tray_status.h"
#include "node/node_management/command_dispatch.h"
#include "node/node_management/socket_config_header.h"
#include "node/utils/node_payload.h"

namespace vornu {

std::vector<std::pair<std::string, std::string>> socket_opening_headers(
    const NodeContext& context, bool plugins_synced, std::string_view server_version) {
    // The registration count is read once here, so the header reflects the count at the moment
    // this connection is built.
    const Json payload =
        build_node_payload(context.config, plugins_synced, context.seeded_worker_limits,
                           context.registration_count->load());
    return {
        {"nodeid", context.config.nodeID},
        {"nodeversion", app_version()},
        {"x-api-key", context.connection.apiKey},
        {"config", encode_config_header(payload, server_version)},
    };
}

namespace {

// A failure of the loop itself: the delay goes back to 10 s and is slept.
void pause_after_failure(SocketLinkLoop& loop) {
    // Resetting the shared delay means the next pass starts from the reconnect default, whatever a
    // handler had set.
    loop.delay->store(RECONNECT_DELAY_MS);
    loop.hooks.sleep(std::chrono::milliseconds(RECONNECT_DELAY_MS));
}

void drop_link(const NodeContext& context) {
    clear_link_state(context.run_state);
    report_tray_status(std::nullopt, false);
}

// Waits for the connect event; true once connected, false when the attempt
// is over (time-out, ended, reconnect request), the client then disconnected.
bool wait_for_connect(SocketLinkLoop& loop, SocketClient& client, const LinkFlags& flags) {
    const auto started = loop.hooks.now();
    while (true) {
        // The time-out is tested before the flags, so a link that connects exactly at the limit
        // still counts as failed. A request taken here is consumed and not seen again.
        if (loop.hooks.now() - started >= CONNECT_EVENT_WAIT) break;
        if (flags->connected) return true;
        if (flags->ended) break;
        if (loop.requests.try_take()) break;
        loop.hooks.sleep(CONNECT_EVENT_POLL);
    }
    // Every false return leaves the client disconnected, so the caller only has to sleep and drop
    // it.
    client.disconnect();
    return false;
}

// Sleeps until the close or error handler clears the connected flag or a
// reconnect request arrives: both wake it at once, and nothing else does.
void watch_live_link(SocketLinkLoop& loop, SocketClient& client, const LinkFlags& flags) {
    while (true) {
        // The flag is tested before each wait, so a close that happened before the loop reached
        // the wait is not missed.
        if (!flags->connected) {
            drop_link(loop.context);
            return;
        }
        if (loop.requests.try_take()) {
            client.disconnect();
            // Clears the flag here rather than relying on the close handler, so drop_link and
            // later readers see the link as down at once.
            flags->connected = false;
            drop_link(loop.context);
            return;
        }
        // Wakes on a pending request or a cleared connected flag; handlers reach this wait through
        // flags->wake.
        loop.requests.wait_for_request([&] { return !flags->connected; });
    }
}

}  // namespace

void run_socket_link_pass(SocketLinkLoop& loop) {
    const NodeContext& context = loop.context;
    const Logger& logger = context.logger;
    // Requests sent before this pass are discarded, since the pass builds a new connection anyway.
    loop.requests.drain();

    if (auto gate = loop.hooks.version_gate(context); !gate) {
        log_error(logger, "Node version check failed before socket connect: " + gate.error());
        return pause_after_failure(loop);
    }

    const LinkFlags flags = make_link_flags();
    flags->wake = loop.requests.wake_up();
    bool plugins_synced = false;
    std::string server_version;
    {
        auto state = lock_run_state(context.run_state);
        plugins_synced = state->plugins_synced;
        server_version = state->server_version;
    }

    SocketClientOptions options;
    options.server = context.connection;
    options.nsp = NODE_SOCKET_NAMESPACE;
    options.force_polling = context.force_polling;
    // A header that cannot be built is a loop failure: nothing is connected and the pass pauses.
    try {
        options.headers = socket_opening_headers(context, plugins_synced, server_version);
    } catch (const std::exception& e) {
        log_error(logger, std::string("Node socket config header failed: ") + e.what());
        return pause_after_failure(loop);
    }

    auto client = std::make_unique<SocketClient>(std::move(options));
    register_socket_handlers(*client, context, flags, loop.delay, loop.hooks.version_gate,
                             loop.hooks.dispatch);
    if (auto connected = client->connect(); !connected) {
        drop_link(context);
        log_error(logger, "Node connection error to: " + context.connection.url);
        log_error(logger, connected.error());
        return pause_after_failure(loop);
    }
    if (wait_for_connect(loop, *client, flags)) watch_live_link(loop, *client, flags);
    // Also runs after a refused or timed-out connect event, so every attempt ends with the current
    // delay, which handlers may have changed.
    loop.hooks.sleep(std::chrono::milliseconds(loop.delay->load()));
    // The client is destroyed only after the sleep.
    client.reset();
}

void run_socket_client(NodeContext context, ReconnectReceiver requests) {
    SocketLinkLoop loop{std::move(context), std::move(requests)};
    while (true)
        run_socket_link_pass(loop);
}

std::pair<ReconnectSender, std::shared_ptr<LastRegistrationTime>> start_socket_client(
    const NodeContext& context) {
    auto [sender, receiver] = make_reconnect_channel();
    // The context is copied into the thread and the receiver moved, so the thread outlives the
    // caller's objects.
    auto thread = spawn_thread("", [context, receiver = std::move(receiver)]() mutable {
        run_socket_client(std::move(context), std::move(receiver));
    });
    if (!thread) throw NodeError("failed to spawn thread");
    thread->detach();
    // The same shared last-registration object the thread's copy of the context holds.
    return {std::move(sender), context.last_registration};
}

void dispatch_socket_command(const NodeContext& context, std::string_view action,
                             const SocketPayload& payload, const SocketHandle& socket) {
    dispatch_socket_command(context, action, payload, socket, default_command_action_services());
}

}  // namespace vornu
