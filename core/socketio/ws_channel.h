// The websocket connection of the socket link, plain or TLS.
//
// The upgrade request carries the link's opening headers. Incoming messages
// are bounded; one message is one engine.io packet (text) or attachment
// (binary). One read and one write may be pending at a time. Used only on the
// link's I/O thread.
#pragma once

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "core/socketio/http_channel.h"

namespace vornu {

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WsChannel {
  public:
    // `tls` is used only for an https server (null otherwise).
    WsChannel(boost::asio::any_io_executor executor, boost::asio::ssl::context* tls,
              const SocketUrl& url, const HttpHeaders& headers);

    boost::asio::awaitable<Status> open(std::string target,
                                        std::chrono::steady_clock::duration timeout);
    boost::asio::awaitable<Result<WsMessage>> read();
    boost::asio::awaitable<Status> write(std::string text);
    // Ends the connection at once; pending operations complete with errors.
    void shut();

  private:
    template <class Ws>
    boost::asio::awaitable<Status> handshake(Ws& ws, const std::string& target,
                                             std::chrono::steady_clock::duration timeout);

    boost::asio::any_io_executor executor_;
    boost::asio::ssl::context* tls_;
    const SocketUrl& url_;
    const HttpHeaders& headers_;
    std::optional<boost::beast::websocket::stream<TcpStream>> plain_;
    std::optional<boost::beast::websocket::stream<TlsStream>> secure_;
};

}  // namespace vornu
