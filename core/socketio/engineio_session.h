// One engine.io v4 session with the socket server: the transport under the
// socket.io link.
//
// It opens with a long-polling handshake, then polls with a waiting GET and
// sends with POSTs (batched up to the server's maxPayload), answers the
// server's pings and ends the session when no ping arrives within
// pingInterval + pingTimeout. Unless polling is forced it probes a websocket
// ("2probe"/"3probe"), lets the pending GET and POST finish, sends "5" and
// goes on over the websocket. Any fault closes the session; it never
// reconnects. One writer lives as long as the session and drains the outbox
// in order over whichever transport is current; it sleeps while there is
// nothing to send. Lives on the link's I/O thread: every member, the
// listener's callbacks included, runs there, except send(), which any thread
// may call.
#pragma once

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/socketio/engineio_packet.h"
#include "core/socketio/http_channel.h"
#include "core/socketio/ws_channel.h"

namespace vornu {

struct EngineOptions {
    SocketUrl url;
    HttpHeaders headers;
    bool force_polling = false;
    // Bound of every connection set-up and of the opening handshake.
    std::chrono::steady_clock::duration open_timeout = std::chrono::seconds(20);
};

struct EngineListener {
    // Every message packet, text or binary, in arrival order.
    std::function<void(EnginePacket)> message;
    // Once, when the session ends; `error` is set when a fault ended it.
    std::function<void(std::string reason, std::optional<std::string> error)> closed;
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
  public:
    // `tls` is used only for an https server (null otherwise).
    EngineSession(boost::asio::io_context& io, boost::asio::ssl::context* tls,
                  EngineOptions options, EngineListener listener);

    // The polling handshake. On success the session runs on its own until
    // closed; on failure nothing keeps running.
    boost::asio::awaitable<Result<EngineOpen>> open();
    // Queues a message packet carrying `data`; any thread. Packets queued
    // from one thread leave in that order. Dropped once the session is
    // closing.
    void send(std::string data);
    // Ends the session now, without a word to the server.
    void close(std::string reason, std::optional<std::string> error);
    // Sends `last_data` as a message and the close packet, waits at most
    // `bound` for them to leave, then ends the session with `reason`.
    boost::asio::awaitable<void> finish(std::string last_data, std::string reason,
                                        std::chrono::steady_clock::duration bound);

  private:
    enum class Mode { polling, upgrading, websocket };

    std::string target(bool websocket) const;
    void handle_packet(EnginePacket packet);
    void fail(std::string error);
    void reset_ping_deadline();
    // Queues a packet of the session's own (also while it is finishing).
    void enqueue(std::string packet, bool first = false);
    // Wakes the writer if it sleeps; on the I/O thread.
    void wake_writer();
    bool outbox_empty();
    void maybe_finish_upgrade();
    void spawn(boost::asio::awaitable<void> (EngineSession::*member)());
    std::chrono::steady_clock::duration liveness_bound() const;

    boost::asio::awaitable<void> poll_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<void> ws_read_loop();
    boost::asio::awaitable<void> watch_pings();
    boost::asio::awaitable<void> upgrade();

    boost::asio::io_context& io_;
    boost::asio::ssl::context* tls_;
    EngineOptions options_;
    EngineListener listener_;
    HttpChannel poll_channel_;
    HttpChannel post_channel_;
    std::unique_ptr<WsChannel> ws_;
    boost::asio::steady_timer ping_deadline_;
    boost::asio::steady_timer writer_wake_;
    EngineOpen open_;
    Mode mode_ = Mode::polling;
    bool polling_ = false;
    bool writing_ = false;  // a POST or websocket write is under way
    bool closed_ = false;
    std::optional<std::string> finish_reason_;

    // Shared with the threads that send.
    std::mutex out_mutex_;
    std::deque<std::string> outbox_;
    bool accepting_ = true;         // send() still queues
    bool writer_sleeping_ = false;  // the writer waits for writer_wake_
};

}  // namespace vornu
