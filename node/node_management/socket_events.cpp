/*
 * Turns socket events into changes of the link flags, the reconnect delay and the run state, and
 * into replies to the server. A connect error passes through first_payload_value,
 * connect_error_object and connect_error_details to find a message, a server version and whether
 * authentication failed; that last answer sets the next delay. handle_node_connected raises the
 * connection generation under the run-state lock and passes that number on to the plugin sync.
 * register_socket_handlers copies the shared handles into each lambda, which keeps them alive as
 * long as the client holds the handlers.
 */
#include "node/node_management/socket_events.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/config/env_config.h"
#include "core/tray_status.h"
#include "node/node_log_tail.h"
#include "node/node_management/check_server_version.h"
#include "node/node_management/command_funcs.h"

namespace vornu {

Status run_version_gate(const NodeContext& context) {
    return run_version_check_guarded(context.connection, context.config, context.paths,
                                     context.logger, context.run_state);
}

std::optional<Json> first_payload_value(const SocketPayload& payload) {
    if (payload.kind == SocketPayload::Kind::text) {
        Json parsed = Json::parse(payload.text, nullptr, false);
        // A text that is not JSON stays as a JSON string, so "timeout" becomes the string
        // "timeout".
        if (parsed.is_discarded()) return Json(payload.text);
        return parsed;
    }
    // A list argument with more than one element yields its first element only.
    if (!payload.args.is_array() || payload.args.empty()) return std::nullopt;
    return payload.args.front();
}

Json connect_error_object(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Example: "Error: {\"message\":\"x\"}" parses from the brace to {"message":"x"}; if the
        // tail does not parse, the original string is returned.
        if (const size_t brace = text.find('{'); brace != std::string::npos) {
            Json parsed = Json::parse(text.substr(brace), nullptr, false);
            if (!parsed.is_discarded()) return parsed;
        }
    }
    return value;
}

std::optional<Json> connect_error_details(const Json& error) {
    if (!error.is_object()) return std::nullopt;
    const auto data = error.find("data");
    // An error object whose `data` is missing or not an object serves as its own details; a string
    // or number error gives none.
    if (data != error.end() && data->is_object()) return *data;
    return error;
}

// The emit's result is cast to void, which discards the failure.
void emit_socket_ack(const SocketHandle& socket, std::string_view event, int64_t number) {
    (void)socket.emit(event, Json(number));
}

void handle_socket_close(const Logger& logger, const LinkFlags& flags,
                         const RunStateHandle& state) {
    flags->connected = false;
    flags->ended = true;
    // Registration is cleared under the run-state lock before the tray is told, so the state is
    // already unregistered when the tray update goes out.
    clear_link_state(state);
    report_tray_status(std::nullopt, false);
    log_info(logger, "Node disconnected & deregistered");
}

namespace {

const std::string* string_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

void handle_connect_error(const NodeContext& context, const LinkFlags& flags,
                          const ReconnectDelay& delay, const SocketPayload& payload) {
    const Logger& logger = context.logger;
    // The link thread sleeps the delay once it sees the attempt end, so the
    // flags change only after the delay is stored.
    struct EndAttempt {
        const LinkFlags& flags;
        // Runs on each of the three returns below, after whichever delay store came first, because
        // locals are destroyed at scope exit.
        ~EndAttempt() {
            flags->connected = false;
            flags->ended = true;
        }
    } end_attempt{flags};
    clear_link_state(context.run_state);
    report_tray_status(std::nullopt, false);
    log_error(logger, "Node connection error to: " + context.config.serverURL);

    const auto value = first_payload_value(payload);
    // A payload with no value resets the delay to 10 s, as an ordinary failure does.
    if (!value) {
        delay->store(RECONNECT_DELAY_MS);
        return;
    }
    log_error(logger, json_dump_compact(*value));
    const Json error = connect_error_object(*value);
    const auto details = connect_error_details(error);
    if (!details) {
        delay->store(RECONNECT_DELAY_MS);
        return;
    }
    // The server's socket.io refusal puts its text beside `data`, not in it.
    const auto* message = string_member(*details, "message");
    // When details came from `data`, the message may still sit on the outer error object.
    if (message == nullptr) message = string_member(error, "message");
    if (message != nullptr) log_error(logger, *message);
    if (const auto* version = string_member(*details, "serverVersion")) {
        // The run-state lock is held only for this one write.
        auto state = lock_run_state(context.run_state);
        state->server_version = *version;
    }
    const auto* server_error = string_member(*details, "serverError");
    // Only the exact text "authFailed" counts. Repeated failures go 10000, 30000, 90000, 180000
    // ms; any other error resets the delay to 10000.
    const bool auth_failed = server_error != nullptr && *server_error == "authFailed";
    delay->store(next_reconnect_delay_ms(delay->load(), auth_failed));
}

void handle_node_connected(const NodeContext& context, const VersionGate& version_gate,
                           const SocketPayload& payload, const SocketHandle& socket) {
    const Logger& logger = context.logger;
    // A missing payload reads as an empty object, which leaves the stored server version
    // unchanged.
    const Json value = first_payload_value(payload).value_or(Json::object());
    uint64_t generation = 0;
    {
        auto state = lock_run_state(context.run_state);
        // The counter saturates, and the value is read under the same lock, so the generation
        // passed on is exactly the one stored.
        if (state->connection_generation != UINT64_MAX) ++state->connection_generation;
        generation = state->connection_generation;
        state->registered = true;
        state->plugins_synced = false;
        state->queue_lengths = WorkerTypeCounts{};
        state->worker_limits = WorkerTypeCounts{};
        if (value.is_object()) {
            if (const auto* version = string_member(value, "serverVersion")) {
                state->server_version = *version;
            }
        }
    }
    // Set only after the run-state lock is released, so this handler never holds both locks.
    context.last_registration->set(std::chrono::steady_clock::now());
    report_tray_status(std::nullopt, true);
    const uint64_t count = raise_registration_count(*context.registration_count);
    set_env_config_value("nodeRegisteredCount", Json(count));
    log_info(logger, fmt::format("Node connected & registered, count:{}", count));

    // A failed check is only logged; the registration stands and the plugin sync still starts.
    if (auto checked = version_gate(context); !checked) {
        log_error(logger, "Node version check failed on socket connect: " + checked.error());
    }
    // A start_plugin_sync set in the context replaces the command-action thread.
    if (context.start_plugin_sync) {
        context.start_plugin_sync(context, generation, socket);
    } else {
        spawn_command_action_thread({SyncPluginsAction{generation}}, context.run_state, logger,
                                    context, socket);
    }
}

void reply_node_log(const Logger& logger, const SocketHandle& socket) {
    const std::string tail = read_node_log_tail();
    if (auto sent = socket.emit("/api/v2/get-node-log-response", Json(tail)); !sent) {
        log_warn(logger, "Unable to emit node log response: " + sent.error());
    }
}

void reply_init_plugin_download(const Logger& logger, const RunStateHandle& state,
                                const SocketHandle& socket) {
    bool synced = false;
    {
        auto locked = lock_run_state(state);
        // The flag is copied under the lock and sent after it is released, so the socket send
        // never holds the run-state lock.
        synced = locked->plugins_synced;
    }
    if (auto sent = socket.emit("/api/v2/get-init-plugin-download-response", Json(synced)); !sent) {
        log_warn(logger, "Unable to emit node init plugin download response: " + sent.error());
    }
}

namespace {

// Says when the 200 goes out relative to the dispatch: never, before it, or after it.
enum class Ack { none, before, after };

struct CommandEvent {
    const char* event;
    const char* action;
    Ack ack;
};

// Events 6 to 12, in their registration order.
constexpr CommandEvent kCommandEvents[] = {
    {"/api/v2/sync-file", "syncFile", Ack::none},
    {"/api/v2/scan-individual-file", "scanIndividualFile", Ack::none},
    {"/api/v2/cancel-worker-item", "cancelWorkerItem", Ack::after},
    {"/api/v2/kill-worker", "killWorker", Ack::after},
    {"/api/v2/restart-node", "restart", Ack::before},
    {"/api/v2/sync-plugins", "syncPlugins", Ack::none},
    {"/api/v2/run-automation", "runAutomation", Ack::none},
};

// Sent as the acknowledgement's only argument.
constexpr int64_t kAckValue = 200;

}  // namespace

void register_socket_handlers(SocketClient& client, const NodeContext& context,
                              const LinkFlags& flags, const ReconnectDelay& delay,
                              const VersionGate& version_gate, const CommandDispatch& dispatch) {
    client.on_connect(
        [flags](const SocketPayload&, const SocketHandle&) { flags->connected = true; });
    client.on_close([logger = context.logger, flags, state = context.run_state](
                        const SocketPayload&, const SocketHandle&) {
        handle_socket_close(logger, flags, state);
    });
    auto connect_error = [context, flags, delay](const SocketPayload& payload,
                                                 const SocketHandle&) {
        handle_connect_error(context, flags, delay, payload);
    };
    // The library's error callback and the server's "connect_error" event share one handler.
    client.on_error(connect_error);
    client.on("connect_error", connect_error);
    client.on("/node/connected",
              [context, version_gate](const SocketPayload& payload, const SocketHandle& socket) {
                  handle_node_connected(context, version_gate, payload, socket);
              });
    for (const CommandEvent& command : kCommandEvents) {
        client.on(command.event, [context, command, dispatch](const SocketPayload& payload,
                                                              const SocketHandle& socket) {
            // The response name is built from the event, for example
            // "/api/v2/kill-worker-response".
            const std::string response = std::string(command.event) + "-response";
            if (command.ack == Ack::before) emit_socket_ack(socket, response, kAckValue);
            dispatch(context, command.action, payload, socket);
            if (command.ack == Ack::after) emit_socket_ack(socket, response, kAckValue);
        });
    }
    client.on("/api/v2/get-node-log",
              [logger = context.logger](const SocketPayload&, const SocketHandle& socket) {
                  reply_node_log(logger, socket);
              });
    client.on("/api/v2/get-init-plugin-download",
              [logger = context.logger, state = context.run_state](const SocketPayload&,
                                                                   const SocketHandle& socket) {
                  reply_init_plugin_download(logger, state, socket);
              });
}

}  // namespace vornu
