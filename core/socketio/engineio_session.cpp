/*
 * Runs one engine.io session as coroutines on the io_context. open() does the polling handshake,
 * then spawns watch_pings, poll_loop and write_loop, plus upgrade when the server offers a
 * websocket. Packets arriving on either transport go through handle_packet. Outgoing ones wait in
 * outbox_, which send() fills from any thread under out_mutex_ and write_loop drains, sleeping on
 * writer_wake_ while it is empty. The websocket switch comes in steps: upgrade() sets mode_ to
 * upgrading after the probe answer, and maybe_finish_upgrade completes it only once no GET or
 * write is in flight. close() cancels both timers and shuts every channel, and the loops return
 * when they see closed_.
 */
#include "core/socketio/engineio_session.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornu {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using std::chrono::steady_clock;

namespace {

// Escapes the sid for the query string: unreserved characters stay, and every other byte becomes %
// and two uppercase hex digits, so a space gives %20.
std::string percent_encode(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

std::string clip(std::string_view text, std::size_t limit) {
    // Limits server text quoted in errors; text over the limit is cut and gets "...".
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "...";
}

}  // namespace

EngineSession::EngineSession(asio::io_context& io, asio::ssl::context* tls, EngineOptions options,
                             EngineListener listener)
    : io_(io),
      tls_(tls),
      options_(std::move(options)),
      listener_(std::move(listener)),
      poll_channel_(io.get_executor(), tls, options_.url, options_.headers),
      post_channel_(io.get_executor(), tls, options_.url, options_.headers),
      ping_deadline_(io),
      writer_wake_(io) {}

std::string EngineSession::target(bool websocket) const {
    std::string text =
        options_.url.path + "?EIO=4&transport=" + (websocket ? "websocket" : "polling");
    // Before the handshake open_.sid is empty, so the first GET asks for a new session; after it,
    // every request names the session.
    if (!open_.sid.empty()) text += "&sid=" + percent_encode(open_.sid);
    return text;
}

steady_clock::duration EngineSession::liveness_bound() const {
    return open_.ping_interval + open_.ping_timeout;
}

// Runs a member coroutine detached. The captured shared pointer keeps the session alive until the
// coroutine returns, and an escaped exception becomes a transport failure through fail().
void EngineSession::spawn(asio::awaitable<void> (EngineSession::*member)()) {
    auto self = shared_from_this();
    asio::co_spawn(
        io_,
        [self, member]() -> asio::awaitable<void> {
            try {
                co_await ((*self).*member)();
            } catch (const std::exception& e) {
                self->fail(std::string("socket link failure: ") + e.what());
            }
        },
        asio::detached);
}

asio::awaitable<Result<EngineOpen>> EngineSession::open() {
    const std::string where = options_.url.host + ":" + options_.url.port;
    auto reply =
        co_await poll_channel_.request(http::verb::get, target(false), {}, options_.open_timeout);
    if (!reply) {
        poll_channel_.shut();
        co_return make_error(reply.error());
    }
    if (reply->status != 200) {
        poll_channel_.shut();
        co_return make_error("server at " + where + " refused the link: HTTP " +
                             std::to_string(reply->status) + " " + clip(reply->body, 300));
    }
    auto packets = decode_polling_payload(reply->body);
    // The first packet of the handshake reply must be the open packet; an empty list also fails.
    if (!packets || packets->empty() || packets->front().type != EnginePacketType::open) {
        poll_channel_.shut();
        co_return make_error("server at " + where + " did not open an engine.io session: " +
                             (packets ? clip(reply->body, 300) : packets.error()));
    }
    auto opened = parse_engine_open(packets->front().data);
    if (!opened) {
        poll_channel_.shut();
        co_return make_error(opened.error());
    }
    open_ = std::move(*opened);

    reset_ping_deadline();
    spawn(&EngineSession::watch_pings);
    // Packets that came in the same body as the open packet are handled now; one of them may close
    // the session, hence the closed_ checks.
    for (std::size_t i = 1; i < packets->size() && !closed_; ++i) {
        handle_packet(std::move((*packets)[i]));
    }
    if (!closed_) spawn(&EngineSession::poll_loop);
    if (!closed_) spawn(&EngineSession::write_loop);
    const bool can_upgrade = std::find(open_.upgrades.begin(), open_.upgrades.end(), "websocket") !=
                             open_.upgrades.end();
    if (!closed_ && can_upgrade && !options_.force_polling) spawn(&EngineSession::upgrade);
    co_return open_;
}

void EngineSession::send(std::string data) {
    std::string packet = encode_engine_packet(EnginePacketType::message, data);
    bool wake = false;
    {
        std::lock_guard lock(out_mutex_);
        if (!accepting_) return;
        outbox_.push_back(std::move(packet));
        // The push and the flag test share the lock with the writer's emptiness check, so a packet
        // can never be left behind while the writer sleeps unaware of it.
        wake = std::exchange(writer_sleeping_, false);
    }
    // Only the emit that finds the writer asleep pays for the hand-over.
    if (wake) {
        // The timer belongs to the I/O thread, so the cancel is posted there, and the captured
        // pointer keeps the session alive until it runs.
        asio::post(io_, [self = shared_from_this()] { self->writer_wake_.cancel(); });
    }
}

void EngineSession::enqueue(std::string packet, bool first) {
    {
        std::lock_guard lock(out_mutex_);
        // This checks closed_ rather than accepting_, so the session's own pongs and its upgrade
        // and close packets still go out after finish() has stopped send().
        if (closed_) return;
        if (first) {
            outbox_.push_front(std::move(packet));
        } else {
            outbox_.push_back(std::move(packet));
        }
    }
    wake_writer();
}

void EngineSession::wake_writer() {
    bool wake = false;
    {
        std::lock_guard lock(out_mutex_);
        wake = std::exchange(writer_sleeping_, false);
    }
    // Cancelling ends the writer's wait on a timer that never expires, so it loops and takes the
    // outbox.
    if (wake) writer_wake_.cancel();
}

bool EngineSession::outbox_empty() {
    std::lock_guard lock(out_mutex_);
    return outbox_.empty();
}

void EngineSession::close(std::string reason, std::optional<std::string> error) {
    // Only the first close counts; a later one, such as a failure after a ping timeout, returns
    // here, so the listener hears once.
    if (closed_) return;
    closed_ = true;
    if (finish_reason_) {
        // Whatever broke while we were leaving is part of leaving.
        reason = *finish_reason_;
        error.reset();
    }
    {
        std::lock_guard lock(out_mutex_);
        accepting_ = false;
        // Refusing sends and emptying the queue under the lock keeps other threads from adding
        // anything more.
        writer_sleeping_ = false;
        outbox_.clear();
    }
    // Cancelling both timers wakes watch_pings and a sleeping writer, so each sees closed_ and
    // returns.
    ping_deadline_.cancel();
    writer_wake_.cancel();
    poll_channel_.shut();
    post_channel_.shut();
    if (ws_) ws_->shut();
    if (listener_.closed) listener_.closed(std::move(reason), std::move(error));
}

void EngineSession::fail(std::string error) {
    close("transport error", std::move(error));
}

void EngineSession::handle_packet(EnginePacket packet) {
    switch (packet.type) {
        case EnginePacketType::ping:
            // Each ping pushes the deadline out by the full bound again, and the pong echoes the
            // ping's data.
            reset_ping_deadline();
            enqueue(encode_engine_packet(EnginePacketType::pong, packet.data));
            break;
        case EnginePacketType::close:
            close("transport close", std::nullopt);
            break;
        case EnginePacketType::message:
            if (listener_.message) listener_.message(std::move(packet));
            break;
        case EnginePacketType::open:
        case EnginePacketType::pong:
        case EnginePacketType::upgrade:
        case EnginePacketType::noop:
            break;
    }
}

void EngineSession::reset_ping_deadline() {
    // Setting a new expiry cancels a pending wait, so watch_pings wakes with an abort and waits
    // again.
    ping_deadline_.expires_after(liveness_bound());
}

asio::awaitable<void> EngineSession::watch_pings() {
    while (!closed_) {
        boost::system::error_code ec;
        co_await ping_deadline_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) break;
        // A wake with the expiry still ahead came from a reset or a cancel; only a passed expiry
        // means the server went silent.
        if (ping_deadline_.expiry() <= steady_clock::now()) {
            const auto bound =
                std::chrono::duration_cast<std::chrono::milliseconds>(liveness_bound());
            close("ping timeout",
                  "no ping from the server within " + std::to_string(bound.count()) + " ms");
            break;
        }
    }
}

asio::awaitable<void> EngineSession::poll_loop() {
    polling_ = true;
    // Kept a little longer than the liveness bound so that a silent server is
    // reported as a ping timeout.
    const auto wait_bound = liveness_bound() + std::chrono::seconds(5);
    // The loop ends once the upgrade has begun: the GET under way finishes, and then
    // maybe_finish_upgrade may switch.
    while (!closed_ && mode_ == Mode::polling) {
        auto reply = co_await poll_channel_.request(http::verb::get, target(false), {}, wait_bound);
        if (closed_) break;
        if (!reply) {
            fail("polling the server failed: " + reply.error());
            break;
        }
        if (reply->status != 200) {
            fail("polling the server failed: HTTP " + std::to_string(reply->status) + " " +
                 clip(reply->body, 300));
            break;
        }
        auto packets = decode_polling_payload(reply->body);
        if (!packets) {
            fail("malformed data from the server: " + packets.error());
            break;
        }
        for (auto& packet : *packets) {
            if (closed_) break;
            handle_packet(std::move(packet));
        }
    }
    polling_ = false;
    maybe_finish_upgrade();
}

asio::awaitable<void> EngineSession::write_loop() {
    while (!closed_) {
        // While upgrading, packets wait for the websocket.
        std::string body;
        std::deque<std::string> packets;
        {
            std::lock_guard lock(out_mutex_);
            // The writer flags its sleep under the lock that send() takes, so the next send sees
            // the flag and wakes it.
            if (mode_ == Mode::upgrading || outbox_.empty()) {
                writer_sleeping_ = true;
            } else if (mode_ == Mode::polling) {
                // The server refuses a body over maxPayload and closes the session.
                body = std::move(outbox_.front());
                outbox_.pop_front();
                // Packets are joined with one separator byte while the total stays within
                // maxPayload; with 1000000, a 999990-byte body still takes a 9-byte packet but not
                // a 10-byte one. The first packet is taken whatever its size.
                while (!outbox_.empty() &&
                       body.size() + 1 + outbox_.front().size() <= open_.max_payload) {
                    body.push_back(kRecordSeparator);
                    body += outbox_.front();
                    outbox_.pop_front();
                }
            } else {
                // On the websocket each packet is its own frame, so the whole outbox is taken at
                // once.
                packets.swap(outbox_);
            }
        }
        if (body.empty() && packets.empty()) {
            // An expiry at time_point::max never fires, so only a cancel from wake_writer, send or
            // close ends this wait.
            writer_wake_.expires_at(steady_clock::time_point::max());
            boost::system::error_code ec;
            co_await writer_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        writing_ = true;
        if (!body.empty()) {
            auto reply = co_await post_channel_.request(http::verb::post, target(false),
                                                        std::move(body), liveness_bound());
            if (closed_) break;
            if (!reply) {
                fail("sending to the server failed: " + reply.error());
                break;
            }
            if (reply->status != 200) {
                fail("sending to the server failed: HTTP " + std::to_string(reply->status) + " " +
                     clip(reply->body, 300));
                break;
            }
        }
        for (auto& packet : packets) {
            auto written = co_await ws_->write(std::move(packet));
            if (closed_) break;
            if (!written) {
                fail("sending to the server failed: " + written.error());
                break;
            }
        }
        writing_ = false;
        // A write that has just ended may be the last thing holding back the switch.
        maybe_finish_upgrade();
    }
    // This is also cleared on the break paths, so finish() does not keep waiting on a write that
    // has ended.
    writing_ = false;
}

asio::awaitable<void> EngineSession::ws_read_loop() {
    while (!closed_) {
        auto message = co_await ws_->read();
        if (closed_) break;
        if (!message) {
            fail("link to the server lost: " + message.error());
            break;
        }
        if (message->binary) {
            handle_packet(EnginePacket{EnginePacketType::message, std::move(message->data), true});
            continue;
        }
        auto packet = decode_engine_packet(std::move(message->data));
        if (!packet) {
            fail("malformed data from the server: " + packet.error());
            break;
        }
        handle_packet(std::move(*packet));
    }
}

asio::awaitable<void> EngineSession::upgrade() {
    ws_ = std::make_unique<WsChannel>(io_.get_executor(), tls_, options_.url, options_.headers);
    // A probe that fails leaves the session on polling, as it was.
    auto opened = co_await ws_->open(target(true), options_.open_timeout);
    // Each await may end with the session closed; ws_ is then left to close(), which shuts it.
    if (closed_) co_return;
    if (opened) opened = co_await ws_->write(encode_engine_packet(EnginePacketType::ping, "probe"));
    if (closed_) co_return;
    if (opened) {
        auto answer = co_await ws_->read();
        if (closed_) co_return;
        // Only the exact text "3probe" confirms the websocket; anything else, or an error, leads
        // to shutting it.
        if (answer && !answer->binary &&
            answer->data == encode_engine_packet(EnginePacketType::pong, "probe")) {
            mode_ = Mode::upgrading;
            maybe_finish_upgrade();
            co_return;
        }
    }
    ws_->shut();
}

void EngineSession::maybe_finish_upgrade() {
    // The switch waits until the polling GET has returned and no POST or write is under way, so no
    // packet crosses between the two transports out of order.
    if (closed_ || mode_ != Mode::upgrading || polling_ || writing_) return;
    mode_ = Mode::websocket;
    // Both HTTP connections are idle now and never used again.
    poll_channel_.shut();
    post_channel_.shut();
    // Put at the front, the upgrade packet leaves first on the websocket, ahead of messages that
    // waited during the switch.
    enqueue(encode_engine_packet(EnginePacketType::upgrade), true);
    spawn(&EngineSession::ws_read_loop);
}

asio::awaitable<void> EngineSession::finish(std::string last_data, std::string reason,
                                            steady_clock::duration bound) {
    if (closed_ || finish_reason_) co_return;
    // Once finish_reason_ is set, any failure during the drain closes with this reason and no
    // error.
    finish_reason_ = reason;
    {
        std::lock_guard lock(out_mutex_);
        accepting_ = false;
    }
    const auto deadline = steady_clock::now() + bound;
    asio::steady_timer tick(io_);
    auto drained = [&]() -> asio::awaitable<void> {
        // Checks every 5 ms until the outbox is empty and no write is under way, the session has
        // closed, or the deadline has passed.
        while (!closed_ && (writing_ || !outbox_empty()) && steady_clock::now() < deadline) {
            tick.expires_after(std::chrono::milliseconds(5));
            boost::system::error_code ec;
            co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    };
    // The close packet goes out on its own: the server acts on it at once,
    // before the message of the same batch reaches the namespace.
    if (!last_data.empty()) {
        enqueue(encode_engine_packet(EnginePacketType::message, last_data));
        co_await drained();
    }
    enqueue(encode_engine_packet(EnginePacketType::close));
    co_await drained();
    close(std::move(reason), std::nullopt);
}

}  // namespace vornu
