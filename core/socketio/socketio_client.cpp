/*
 * Runs a socket.io client over an engine.io session. connect checks the options and starts the
 * handler thread. It then builds a SocketLink, runs the link's start coroutine on the link's own
 * io_context in a new I/O thread, and blocks until the open succeeds or fails. On the I/O thread,
 * incoming messages pass through on_message, read_message and on_socket_packet, and each matched
 * handler becomes a task for the HandlerThread or, when allowed and idle, runs right there. emit
 * may be called from any thread and sends straight to the session under the link's mutex, which
 * also guards the joined and ended state; disconnect posts a farewell to the I/O thread and joins
 * it.
 */
#include "core/socketio/socketio_client.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/memory_return.h"
#include "core/panic_hook.h"
#include "core/socketio/engineio_session.h"
#include "core/socketio/socketio_packet.h"

namespace vornu {

namespace asio = boost::asio;

namespace {

// How long disconnect() spends telling the server before it just closes.
constexpr auto kFarewellBound = std::chrono::seconds(2);

// These are HTTP's token characters for header names; anything else, such as ':' or a space, makes
// the name invalid.
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Status check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
            return make_error("invalid header name: " + name);
        }
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            // Tab and bytes from 0x20 up are allowed, except DEL, so CR and LF are refused and a
            // value can never end its header line early.
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
                return make_error("header " + name + " holds a control character");
            }
        }
    }
    return {};
}

SocketPayload text_payload(std::string text) {
    SocketPayload payload;
    payload.kind = SocketPayload::Kind::text;
    payload.text = std::move(text);
    return payload;
}

SocketPayload args_payload(Json args) {
    SocketPayload payload;
    payload.args = std::move(args);
    return payload;
}

}  // namespace

// The link's state: the I/O side (on the I/O thread) and what handles share
// under the mutex.
class SocketLink : public std::enable_shared_from_this<SocketLink> {
  public:
    // handler_thread is held by reference; SocketClient owns it and, in its destructor, resets it
    // only after disconnect has joined the I/O thread.
    SocketLink(std::string nsp, SocketHandlers handlers, HandlerThread& handler_thread,
               std::shared_ptr<asio::ssl::context> tls_context)
        : tls(std::move(tls_context)),
          nsp_(std::move(nsp)),
          handlers_(std::move(handlers)),
          handler_thread_(handler_thread) {}

    asio::awaitable<void> start(EngineOptions options, std::promise<Status>& opened);
    void farewell();
    Status emit(std::string_view event, const Json& value);

    asio::io_context io;
    // Null for a plain http server.
    const std::shared_ptr<asio::ssl::context> tls;

  private:
    void on_message(EnginePacket packet);
    void read_message(EnginePacket packet);
    void on_socket_packet(SocketPacket packet);
    void on_closed(std::string reason, std::optional<std::string> error);
    void dispatch(const SocketHandlerEntry& entry, SocketPayload payload);
    void protocol_error(const std::string& text);

    const std::string nsp_;
    const SocketHandlers handlers_;
    HandlerThread& handler_thread_;
    // Counts the binary attachments still due after a binary packet; only read_message changes it.
    std::size_t pending_attachments_ = 0;  // I/O thread
    // Tells on_message whether the event's payload went to the handler thread, which then returns
    // the freed memory itself.
    bool handed_over_ = false;             // I/O thread: a handler was queued

    std::mutex mutex_;
    std::shared_ptr<EngineSession> engine_;
    bool joined_ = false;
    bool ended_ = false;
    // Set from the open reply and 0 until then; emit is refused anyway until joined_.
    std::size_t max_payload_ = 0;
};

asio::awaitable<void> SocketLink::start(EngineOptions options, std::promise<Status>& opened) {
    EngineListener listener;
    listener.message = [this](EnginePacket packet) { on_message(std::move(packet)); };
    listener.closed = [this](std::string reason, std::optional<std::string> error) {
        on_closed(std::move(reason), std::move(error));
    };
    auto engine =
        std::make_shared<EngineSession>(io, tls.get(), std::move(options), std::move(listener));
    {
        std::lock_guard lock(mutex_);
        // Published before the open, so farewell and protocol_error can reach the session while
        // the open is still in progress.
        engine_ = engine;
    }
    Result<EngineOpen> open = make_error("not opened");
    // engine->open may throw; catching here keeps the exception from escaping the detached
    // coroutine and leaving opened unset while connect() waits on it.
    try {
        open = co_await engine->open();
    } catch (const std::exception& e) {
        open = make_error(std::string("cannot open the link: ") + e.what());
    }
    if (!open) {
        {
            std::lock_guard lock(mutex_);
            // ended_ makes every later emit fail and every later connect packet be ignored.
            ended_ = true;
        }
        opened.set_value(make_error(open.error()));
        co_return;
    }
    {
        std::lock_guard lock(mutex_);
        max_payload_ = open->max_payload;
    }
    // The namespace's connect is sent right after the engine opens; joined_ turns true only when
    // the server's connect packet comes back.
    engine->send(encode_socket_packet(SocketPacketType::connect, nsp_, nullptr));
    // opened refers to a promise on connect()'s stack. It is set once on either path and not
    // touched afterwards, since connect returns as soon as it is set.
    opened.set_value(Status{});
}

void SocketLink::farewell() {
    std::weak_ptr<EngineSession> weak;
    {
        std::lock_guard lock(mutex_);
        // A weak pointer, so the posted task neither keeps the session alive nor needs it to still
        // exist.
        weak = engine_;
    }
    const std::string last = encode_socket_packet(SocketPacketType::disconnect, nsp_, nullptr);
    // Posted, because the session is driven from the I/O thread; finish gets the disconnect
    // packet, the close reason and kFarewellBound as its limit.
    asio::post(io, [this, weak, last] {
        if (auto engine = weak.lock()) {
            asio::co_spawn(
                io,
                [engine, last]() {
                    return engine->finish(last, "io client disconnect", kFarewellBound);
                },
                asio::detached);
        }
    });
}

Status SocketLink::emit(std::string_view event, const Json& value) {
    std::string data = encode_socket_packet(SocketPacketType::event, nsp_,
                                            Json::array({std::string(event), value}));
    std::weak_ptr<EngineSession> weak;
    {
        std::lock_guard lock(mutex_);
        if (!joined_ || ended_) return make_error("socket client not connected");
        // One byte more for the engine.io packet type.
        if (data.size() + 1 > max_payload_) {
            return make_error("event " + std::string(event) +
                              " larger than the server's limit of " + std::to_string(max_payload_) +
                              " bytes");
        }
        weak = engine_;
    }
    // Straight into the session's outbox, from this thread.
    if (auto engine = weak.lock()) engine->send(std::move(data));
    return {};
}

void SocketLink::dispatch(const SocketHandlerEntry& entry, SocketPayload payload) {
    if (!entry.handler) return;
    // Made once: the payload is moved, never copied, whichever thread runs it.
    std::function<void()> task = [handler = &entry.handler, payload = std::move(payload),
                                  handle = SocketHandle(shared_from_this())] {
        (*handler)(payload, handle);
    };
    // Only handlers registered for the I/O thread may run here, and only when the handler thread
    // has nothing queued or running, so events are still handled in their order.
    if (entry.run == HandlerRun::io_thread_when_idle && handler_thread_.run_here_if_idle(task)) {
        return;
    }
    handler_thread_.post(std::move(task));
    // Not set for an inline run, whose task is destroyed when dispatch returns, before on_message
    // gives memory back.
    handed_over_ = true;
}

void SocketLink::protocol_error(const std::string& text) {
    std::shared_ptr<EngineSession> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (engine) engine->close("parse error", "malformed data from the server: " + text);
}

void SocketLink::on_message(EnginePacket packet) {
    // Reset for each message, because dispatch sets it only when it queues.
    handed_over_ = false;
    read_message(std::move(packet));
    // A queued handler still holds the event; its thread gives the memory
    // back once it is done.
    if (!handed_over_) return_freed_memory();
}

void SocketLink::read_message(EnginePacket packet) {
    // Attachments of a binary packet follow it; they are counted off, not read.
    if (packet.binary) {
        if (pending_attachments_ == 0) return protocol_error("binary data outside a binary packet");
        --pending_attachments_;
        return;
    }
    if (pending_attachments_ > 0) return protocol_error("text packet where an attachment was due");
    note_large_buffer(packet.data.size());
    auto decoded = decode_socket_packet(packet.data);
    if (!decoded) return protocol_error(decoded.error());
    if (decoded->type == SocketPacketType::binary_event ||
        decoded->type == SocketPacketType::binary_ack) {
        // A binary_event announcing 2 attachments sets this to 2. The next two binary frames count
        // it down to 0, and a text packet before then is a protocol error. The binary packet
        // itself never reaches a handler.
        pending_attachments_ = decoded->attachments;
        return;
    }
    // Packets for other namespaces are dropped.
    if (decoded->nsp != nsp_) return;
    on_socket_packet(std::move(*decoded));
}

void SocketLink::on_socket_packet(SocketPacket packet) {
    switch (packet.type) {
        case SocketPacketType::connect: {
            {
                std::lock_guard lock(mutex_);
                // A second connect, or one after the link ended, is ignored, so the connect
                // handler runs at most once per link.
                if (joined_ || ended_) return;
                joined_ = true;
            }
            // The connect handler gets one argument: the server's data, or an empty object when
            // there is none.
            Json data = packet.data.is_null() ? Json::object() : std::move(packet.data);
            dispatch(handlers_.connect, args_payload(Json::array({std::move(data)})));
            return;
        }
        case SocketPacketType::connect_error: {
            const auto found = handlers_.events.find("connect_error");
            if (found != handlers_.events.end()) {
                dispatch(found->second, args_payload(Json::array({std::move(packet.data)})));
            }
            // A refused namespace leaves nothing to do on this link.
            std::shared_ptr<EngineSession> engine;
            {
                std::lock_guard lock(mutex_);
                engine = engine_;
            }
            if (engine) engine->close("connect error", std::nullopt);
            return;
        }
        case SocketPacketType::disconnect: {
            std::shared_ptr<EngineSession> engine;
            {
                std::lock_guard lock(mutex_);
                engine = engine_;
            }
            if (engine) engine->close("io server disconnect", std::nullopt);
            return;
        }
        case SocketPacketType::event: {
            Json args = std::move(packet.data);
            // Data ["chat", {"n": 1}] looks up "chat" and hands its handler [{"n": 1}]; an event
            // with no registered handler is dropped.
            const std::string name = args[0].get<std::string>();
            const auto found = handlers_.events.find(name);
            if (found == handlers_.events.end()) return;
            args.erase(args.begin());
            dispatch(found->second, args_payload(std::move(args)));
            return;
        }
        case SocketPacketType::ack:
        case SocketPacketType::binary_event:
        case SocketPacketType::binary_ack:
            // Acks are not handled; binary packets were already diverted in read_message.
            return;
    }
}

void SocketLink::on_closed(std::string reason, std::optional<std::string> error) {
    {
        std::lock_guard lock(mutex_);
        // Under the mutex, so an emit on another thread sees the link ended from here on.
        joined_ = false;
        ended_ = true;
    }
    // When there is an error, its handler is dispatched before the close handler, and queued tasks
    // keep that order.
    if (error) dispatch(handlers_.error, text_payload(std::move(*error)));
    dispatch(handlers_.close, text_payload(std::move(reason)));
}

Status SocketHandle::emit(std::string_view event, const Json& value) const {
    // A handle taken before connect holds no link.
    if (!link_) return make_error("socket client not connected");
    return link_->emit(event, value);
}

SocketClient::SocketClient(SocketClientOptions options) : options_(std::move(options)) {}

SocketClient::~SocketClient() {
    disconnect();
    handler_thread_.reset();
}

void SocketClient::on_connect(SocketHandler handler, HandlerRun run) {
    // Handlers are copied into the link when connect runs, so changes made afterwards do not reach
    // it.
    handlers_.connect = {std::move(handler), run};
}
void SocketClient::on_close(SocketHandler handler, HandlerRun run) {
    handlers_.close = {std::move(handler), run};
}
void SocketClient::on_error(SocketHandler handler, HandlerRun run) {
    handlers_.error = {std::move(handler), run};
}
void SocketClient::on(std::string event, SocketHandler handler, HandlerRun run) {
    handlers_.events[std::move(event)] = {std::move(handler), run};
}

SocketHandle SocketClient::handle() const {
    return SocketHandle(link_);
}

Status SocketClient::connect() {
    std::lock_guard control(control_);
    // started_ is set before any check, so a client connects at most once, even after a failed
    // connect.
    if (started_) return make_error("socket client already used; build a new one");
    started_ = true;
    auto url = socket_url_of(options_.server);
    if (!url) return make_error(url.error());
    if (auto headers = check_headers(options_.headers); !headers) return headers;
    // An empty nsp becomes "/"; "chat" is refused for the missing slash and "/a,b" for the comma.
    std::string nsp = options_.nsp.empty() ? "/" : options_.nsp;
    if (nsp.front() != '/' || nsp.find_first_of(",?#") != std::string::npos) {
        return make_error("invalid namespace: " + nsp);
    }

    handler_thread_ = std::make_unique<HandlerThread>();
    if (auto started = handler_thread_->start(); !started) {
        return make_error("cannot start the socket client's handler thread: " + started.error());
    }
    std::shared_ptr<asio::ssl::context> tls;
    if (url->tls) {
        try {
            tls = shared_tls_context();
        } catch (const std::exception& e) {
            return make_error(std::string("cannot set up TLS: ") + e.what());
        }
    }
    link_ = std::make_shared<SocketLink>(nsp, handlers_, *handler_thread_, std::move(tls));
    EngineOptions engine;
    engine.url = std::move(*url);
    engine.headers = options_.headers;
    engine.force_polling = options_.force_polling;
    engine.open_timeout = options_.open_timeout;

    std::promise<Status> opened;
    auto result = opened.get_future();
    // The coroutine only starts once the I/O thread below runs io.
    asio::co_spawn(link_->io, link_->start(std::move(engine), opened), asio::detached);
    // Every coroutine of the link catches its own failures; anything else
    // that escapes is reported and the I/O goes on.
    auto io_thread = spawn_thread("vornu-socket-io", [link = link_.get()] {
        // After a reported exception io runs again; run returns normally when the context has no
        // work left, and the thread ends.
        for (;;) {
            try {
                link->io.run();
                return;
            } catch (...) {
                report_panic(
                    panic_info_for(std::current_exception(), std::source_location::current()));
            }
        }
    });
    if (!io_thread) {
        // Without the I/O thread the start coroutine never runs and the promise would never be
        // set, so this returns without waiting.
        link_.reset();
        return make_error("cannot start the socket client's I/O thread: " + io_thread.error());
    }
    io_thread_ = std::move(*io_thread);
    // Blocks until start sets the promise, on success or failure.
    Status status = result.get();
    // On failure the I/O thread is joined here and is no longer joinable, so a later disconnect
    // returns at once.
    if (!status) io_thread_.join();
    return status;
}

void SocketClient::disconnect() {
    std::lock_guard control(control_);
    // Not joinable before a successful connect or after an earlier disconnect, so repeated calls,
    // including the destructor's, return at once.
    if (!io_thread_.joinable()) return;
    link_->farewell();
    // Waits until the I/O thread's io.run returns.
    io_thread_.join();
}

}  // namespace vornu
