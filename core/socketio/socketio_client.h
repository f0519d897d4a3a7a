// The node's socket.io client: one link to one namespace of the server.
//
// connect() opens an engine.io session (long polling, then websocket unless
// polling is forced) with the given opening headers on every request, asks
// for the namespace and returns; a failure to open (address, TCP, TLS, an
// HTTP error status on the handshake) is its error. What follows arrives
// through handlers: on_connect when the namespace is joined, "connect_error"
// (registered with on()) when the server refuses it, server events by name
// with their JSON arguments, on_error when a fault (lost connection, no ping,
// malformed data) ends the link, and on_close exactly once when the link ends
// for any reason after a successful connect(). Binary events are skipped.
// There is no reconnection: a client connects once.
//
// Threads: the client runs its I/O on a thread of its own and its handlers
// one at a time, in order, on a second thread of its own (both wrapped
// threads of the node: what escapes is reported to the fatal-error hook). A
// handler registered as never blocking runs on the I/O thread instead when
// no earlier handler is queued or running, which saves the hand-over.
// connect(), disconnect() and the destructor belong to the owner's thread;
// disconnect() is idempotent and waits for the I/O to end. SocketHandle may
// be copied to any thread and emit from there; emits from one thread leave in
// order. An https server's TLS context (with the CA store) is loaded once
// and shared by later clients; a plain http server needs none.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/server_address.h"
#include "core/json.h"
#include "core/result.h"
#include "core/socketio/handler_thread.h"
#include "core/thread_handler.h"

namespace vornu {

class SocketLink;

// What a handler receives: the event's JSON arguments, or a text for the
// client's own close (the reason) and error (what went wrong) events.
struct SocketPayload {
    enum class Kind { args, text };
    Kind kind = Kind::args;
    Json args = Json::array();
    std::string text;
};

class SocketHandle {
  public:
    SocketHandle() = default;
    // Sends the event with `value` as its only argument. Fails when the
    // namespace is not joined or the link has ended, and when the packet
    // exceeds the server's maxPayload.
    Status emit(std::string_view event, const Json& value) const;

  private:
    friend class SocketLink;
    friend class SocketClient;
    explicit SocketHandle(std::shared_ptr<SocketLink> link) : link_(std::move(link)) {}
    std::shared_ptr<SocketLink> link_;
};

using SocketHandler = std::function<void(const SocketPayload&, const SocketHandle&)>;

// Where a handler runs. io_thread_when_idle is for handlers that never block
// (no I/O, no lock held for long): a ping the server is waiting for must not
// wait behind them.
enum class HandlerRun { handler_thread, io_thread_when_idle };

struct SocketHandlerEntry {
    SocketHandler handler;
    HandlerRun run = HandlerRun::handler_thread;
};

struct SocketClientOptions {
    ServerAddress server;
    std::string nsp = "/";
    bool force_polling = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Bound of the opening handshake and of every connection set-up.
    std::chrono::milliseconds open_timeout{20000};
};

struct SocketHandlers {
    SocketHandlerEntry connect;
    SocketHandlerEntry close;
    SocketHandlerEntry error;
    std::map<std::string, SocketHandlerEntry, std::less<>> events;
};

class SocketClient {
  public:
    explicit SocketClient(SocketClientOptions options);
    // Disconnects and waits for both threads (unless called from a handler).
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Handlers are set before connect().
    void on_connect(SocketHandler handler, HandlerRun run = HandlerRun::handler_thread);
    void on_close(SocketHandler handler, HandlerRun run = HandlerRun::handler_thread);
    void on_error(SocketHandler handler, HandlerRun run = HandlerRun::handler_thread);
    void on(std::string event, SocketHandler handler, HandlerRun run = HandlerRun::handler_thread);

    Status connect();
    // Leaves the namespace and closes the session (at most ~2 s spent telling
    // the server), then waits for the I/O thread. The close handler fires if
    // the link was open.
    void disconnect();
    SocketHandle handle() const;

  private:
    SocketClientOptions options_;
    SocketHandlers handlers_;
    std::mutex control_;
    bool started_ = false;
    std::shared_ptr<SocketLink> link_;
    std::unique_ptr<HandlerThread> handler_thread_;
    ThreadHandle io_thread_;
};

}  // namespace vornu
