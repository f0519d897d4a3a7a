// One keep-alive HTTP/1.1 connection to the socket server, plain or TLS.
//
// The long-polling transport keeps two of these: one for the waiting GETs and
// one for the POSTs. Every request carries the link's opening headers. A
// request that fails on a reused connection before any reply byte arrived
// (the server closed it while idle) is sent once more on a new connection.
// Reply bodies are bounded. Used only on the link's I/O thread.
#pragma once

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "core/socketio/link_connect.h"

namespace vornu {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

class HttpChannel {
  public:
    // `tls` is used only for an https server (null otherwise).
    HttpChannel(boost::asio::any_io_executor executor, boost::asio::ssl::context* tls,
                const SocketUrl& url, const HttpHeaders& headers);

    // The whole exchange (connecting included) must end within `timeout`.
    boost::asio::awaitable<Result<HttpReply>> request(boost::beast::http::verb verb,
                                                      std::string target, std::string body,
                                                      std::chrono::steady_clock::duration timeout);
    // Ends the connection and refuses further requests; a pending request
    // completes with an error.
    void shut();

  private:
    template <class Stream>
    boost::asio::awaitable<Result<HttpReply>> exchange(Stream& stream,
                                                       boost::beast::http::verb verb,
                                                       const std::string& target,
                                                       const std::string& body, bool& got_reply,
                                                       bool& keep_alive);
    boost::asio::awaitable<Status> open(std::chrono::steady_clock::duration timeout);
    void drop();
    bool is_open() const;

    boost::asio::any_io_executor executor_;
    boost::asio::ssl::context* tls_;
    const SocketUrl& url_;
    const HttpHeaders& headers_;
    std::optional<TcpStream> plain_;
    std::optional<TlsStream> secure_;
    bool shut_ = false;
};

}  // namespace vornu
