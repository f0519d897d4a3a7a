/*
 * Opens, reads and writes one websocket, over plain TCP or over TLS as the URL says, and holds the
 * stream it opened in one of two optionals. open() connects the lower layer through connect_tcp or
 * connect_tls, then handshake() adds the stored headers, caps the incoming message size and runs
 * the upgrade under the TCP stream's deadline. read() and write() act on whichever stream was
 * emplaced and turn Beast error codes into error texts. shut() closes the socket under it so that
 * pending operations end. open() must come first; read and write before it return "websocket not
 * open".
 */
#include "core/socketio/ws_channel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vornu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// url_ and headers_ are held as references, so the SocketUrl and HttpHeaders passed in must
// outlive the channel.
WsChannel::WsChannel(asio::any_io_executor executor, asio::ssl::context* tls, const SocketUrl& url,
                     const HttpHeaders& headers)
    : executor_(std::move(executor)), tls_(tls), url_(url), headers_(headers) {}

template <class Ws>
asio::awaitable<Status> WsChannel::handshake(Ws& ws, const std::string& target,
                                             std::chrono::steady_clock::duration timeout) {
    // The decorator gets its own copy of the headers and adds each one to the upgrade request.
    const HttpHeaders headers = headers_;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
            request.set(name, value);
    }));
    // A message over kMaxIncomingBytes fails its read with message_too_big, which read() reports
    // as an error.
    ws.read_message_max(kMaxIncomingBytes);
    // The handshake is bounded by the TCP stream's own timer, which ends with
    // the handshake however it ends: the websocket's handshake timer would
    // outlive a connection shut mid-handshake and hold the I/O thread (and a
    // disconnect) until it expired.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    beast::get_lowest_layer(ws).expires_after(timeout);

    websocket::response_type response;
    error_code ec;
    co_await ws.async_handshake(response, url_.host_header, target,
                                asio::redirect_error(asio::use_awaitable, ec));
    // The deadline is cleared whether the handshake succeeded or failed, so it cannot later cut
    // off a read or write on the open connection.
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
        std::string text = "websocket upgrade at " + url_.host + " failed: " + ec.message();
        // The status is nonzero only when the server answered with an HTTP response; a refused
        // upgrade with 403 adds " (HTTP 403)".
        if (response.result_int() != 0)
            text += " (HTTP " + std::to_string(response.result_int()) + ")";
        co_return make_error(text);
    }
    co_return Status{};
}

asio::awaitable<Status> WsChannel::open(std::string target,
                                        std::chrono::steady_clock::duration timeout) {
    if (url_.tls) {
        // Without a context, the TLS case fails before any connection is attempted.
        if (!tls_) co_return make_error("no TLS context for " + url_.host);
        secure_.emplace(executor_, *tls_);
        if (auto connected = co_await connect_tls(secure_->next_layer(), url_, timeout);
            !connected) {
            co_return connected;
        }
        co_return co_await handshake(*secure_, target, timeout);
    }
    plain_.emplace(executor_);
    if (auto connected = co_await connect_tcp(plain_->next_layer(), url_, timeout); !connected) {
        co_return connected;
    }
    co_return co_await handshake(*plain_, target, timeout);
}

asio::awaitable<Result<WsMessage>> WsChannel::read() {
    // Read straight into the text handed on, so a large message is held once.
    WsMessage message;
    // The buffer's own cap reports overflow as buffer_overflow, so it is checked together with
    // message_too_big.
    auto buffer = asio::dynamic_buffer(message.data, kMaxIncomingBytes);
    error_code ec;
    bool binary = false;
    // open() emplaces the stream that url_.tls picks, and url_ does not change, so only that
    // optional is set.
    if (secure_) {
        co_await secure_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        binary = secure_->got_binary();
    } else if (plain_) {
        co_await plain_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        binary = plain_->got_binary();
    } else {
        co_return make_error("websocket not open");
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        co_return make_error("websocket message larger than " + std::to_string(kMaxIncomingBytes) +
                             " bytes");
    }
    // closed means the server sent a websocket close frame.
    if (ec == websocket::error::closed) co_return make_error("websocket closed by the server");
    if (ec) co_return make_error("websocket read failed: " + ec.message());
    // The binary flag tells the caller whether this message is an attachment rather than a packet.
    message.binary = binary;
    co_return message;
}

asio::awaitable<Status> WsChannel::write(std::string text) {
    error_code ec;
    if (secure_) {
        // Set before each write, so every frame leaves as text.
        secure_->text(true);
        co_await secure_->async_write(asio::buffer(text),
                                      asio::redirect_error(asio::use_awaitable, ec));
    } else if (plain_) {
        plain_->text(true);
        co_await plain_->async_write(asio::buffer(text),
                                     asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_return make_error("websocket not open");
    }
    if (ec) co_return make_error("websocket write failed: " + ec.message());
    co_return Status{};
}

// Only the TCP socket is closed, with no websocket close frame and no TLS shutdown; errors from
// the close are ignored.
void WsChannel::shut() {
    error_code ignored;
    if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignored);
    if (plain_) beast::get_lowest_layer(*plain_).socket().close(ignored);
}

}  // namespace vornu
