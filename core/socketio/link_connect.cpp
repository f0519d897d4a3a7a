/*
 * Builds TLS client contexts and opens the link's streams. shared_tls_context keeps one context
 * for the process in a holder that is never freed, and rebuilds it only when the certificate-store
 * variables change; tls_context_loads reports how often that happened. connect_tcp resolves the
 * host and tries each address in turn on a close-on-exec socket it creates itself. connect_tls
 * runs connect_tcp first, then sets the server name and host-name check and performs the
 * handshake, each step bounded by the caller's timeout.
 */
#include "core/socketio/link_connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornu {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

ssl::context make_tls_context() {
    ssl::context context(ssl::context::tls_client);
    // SSLv2 and SSLv3 are refused; verify_peer makes the handshake fail when the certificate chain
    // does not check out.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3);
    context.set_default_verify_paths();
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

namespace {

struct SharedTls {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;
    std::string store;  // the variables it was loaded with
    std::size_t loads = 0;
};

SharedTls& shared_tls() {
    // Allocated and never deleted, so no destructor runs for it at process exit.
    static SharedTls* const tls = new SharedTls;  // outlives every link
    return *tls;
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    // The '=' prefix tells an unset variable from an empty one: unset gives "", while set but
    // empty gives "=". Switching from one to the other therefore changes the key and reloads the
    // context.
    return value ? std::string("=") + value : std::string();
}

}  // namespace

std::shared_ptr<ssl::context> shared_tls_context() {
    SharedTls& tls = shared_tls();
    std::string store = env_text("SSL_CERT_FILE") + '\n' + env_text("SSL_CERT_DIR");
    std::lock_guard lock(tls.mutex);
    // The load happens under the lock, so concurrent first callers share one load. If
    // make_tls_context throws, context and store stay as they were, and the next call tries again.
    if (!tls.context || tls.store != store) {
        tls.context = std::make_shared<ssl::context>(make_tls_context());
        tls.store = std::move(store);
        ++tls.loads;
    }
    // Callers keep their shared_ptr, so a reload serves only later callers; links already holding
    // a context keep theirs.
    return tls.context;
}

std::size_t tls_context_loads() {
    SharedTls& tls = shared_tls();
    std::lock_guard lock(tls.mutex);
    return tls.loads;
}

asio::awaitable<Status> connect_tcp(TcpStream& stream, const SocketUrl& url,
                                    std::chrono::steady_clock::duration timeout) {
    asio::ip::tcp::resolver resolver(stream.get_executor());
    error_code ec;
    const auto endpoints = co_await resolver.async_resolve(
        url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("cannot resolve " + url.host + ": " + ec.message());

    std::string last_error = "no address for " + url.host;
    for (const auto& entry : endpoints) {
        const auto endpoint = entry.endpoint();
        // Created here with SOCK_CLOEXEC set at creation, then given to the stream.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                                endpoint.protocol().protocol());
        if (fd < 0) {
            last_error = "cannot create socket: " +
                         error_code(errno, boost::system::system_category()).message();
            continue;
        }
        stream.socket().assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            last_error = "cannot use socket: " + ec.message();
            continue;
        }
        // The timer covers each address's attempt separately, so with two addresses the whole
        // connect can take up to twice the timeout.
        stream.expires_after(timeout);
        co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            stream.expires_never();
            // Turns off Nagle's algorithm, so small packets are sent without waiting to be
            // combined.
            stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
            co_return Status{};
        }
        // Only the last address's failure is reported. Each failed attempt closes the socket, so
        // the next assign starts on a closed stream.
        last_error = "cannot connect to " + url.host + ":" + url.port + ": " + ec.message();
        error_code ignored;
        stream.socket().close(ignored);
    }
    co_return make_error(last_error);
}

asio::awaitable<Status> connect_tls(TlsStream& stream, const SocketUrl& url,
                                    std::chrono::steady_clock::duration timeout) {
    if (auto connected = co_await connect_tcp(boost::beast::get_lowest_layer(stream), url, timeout);
        !connected) {
        co_return connected;
    }
    error_code ec;
    (void)asio::ip::make_address(url.host, ec);
    const bool ip_literal = !ec;
    // Server name indication is for names only; addresses are checked
    // against the certificate's IP entries.
    if (!ip_literal && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
        co_return make_error("cannot set TLS server name " + url.host);
    }
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    boost::beast::get_lowest_layer(stream).expires_after(timeout);
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Cleared on both outcomes, so a later exchange starts without a leftover deadline.
    boost::beast::get_lowest_layer(stream).expires_never();
    if (ec) co_return make_error("TLS handshake with " + url.host + " failed: " + ec.message());
    co_return Status{};
}

}  // namespace vornu
