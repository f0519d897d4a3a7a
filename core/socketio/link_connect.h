// Opening the byte streams of the socket link: TCP, then TLS when the server
// URL asks for it.
//
// Sockets are created close-on-exec (Asio's own open does not set it, and
// the node starts children from other threads at any time). TLS verifies the
// server's certificate against the system CA store and checks the host name;
// there is no way to turn that off. Coroutines on the link's I/O thread.
#pragma once

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/result.h"
#include "core/socketio/socket_url.h"

namespace vornu {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Largest HTTP body or websocket message the link accepts from the server.
inline constexpr std::size_t kMaxIncomingBytes = std::size_t{64} << 20;

// A client context that verifies peers against the system CA store.
boost::asio::ssl::context make_tls_context();

// One such context for every link of the process, loaded on first use (the
// CA store is large); loaded again only when SSL_CERT_FILE or SSL_CERT_DIR,
// which choose the store, differ from the last load. Thread-safe; throws
// what make_tls_context throws.
std::shared_ptr<boost::asio::ssl::context> shared_tls_context();
// How many contexts shared_tls_context has loaded so far.
std::size_t tls_context_loads();

boost::asio::awaitable<Status> connect_tcp(TcpStream& stream, const SocketUrl& url,
                                           std::chrono::steady_clock::duration timeout);
// Connects the stream's TCP layer, then runs the TLS handshake for url.host.
boost::asio::awaitable<Status> connect_tls(TlsStream& stream, const SocketUrl& url,
                                           std::chrono::steady_clock::duration timeout);

}  // namespace vornu
