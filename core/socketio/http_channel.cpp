/*
 * Sends one HTTP/1.1 request at a time over a connection that is opened on demand and kept between
 * requests. request opens the plain or TLS stream as the URL asks and arms the stream's timer. It
 * then hands the stream to exchange, which writes the request with the link's headers and reads
 * the whole reply with a bounded body. A failed exchange, or a reply without keep-alive, drops the
 * stream so the next request opens a fresh one. shut sets a flag that request checks after each
 * suspension.
 */
#include "core/socketio/http_channel.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace vornu {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

HttpChannel::HttpChannel(asio::any_io_executor executor, asio::ssl::context* tls,
                         const SocketUrl& url, const HttpHeaders& headers)
    : executor_(std::move(executor)), tls_(tls), url_(url), headers_(headers) {}

bool HttpChannel::is_open() const {
    // Only the stream matching the URL's scheme is ever emplaced, so that one's presence decides.
    return url_.tls ? secure_.has_value() : plain_.has_value();
}

void HttpChannel::drop() {
    error_code ignored;
    if (plain_) plain_->socket().close(ignored);
    if (secure_) boost::beast::get_lowest_layer(*secure_).socket().close(ignored);
    // Resetting both optionals makes is_open false, so the next request reconnects.
    plain_.reset();
    secure_.reset();
}

void HttpChannel::shut() {
    shut_ = true;
    // Closing only: a suspended exchange still refers to the stream objects.
    error_code ignored;
    if (plain_) plain_->socket().close(ignored);
    if (secure_) boost::beast::get_lowest_layer(*secure_).socket().close(ignored);
}

asio::awaitable<Status> HttpChannel::open(std::chrono::steady_clock::duration timeout) {
    if (url_.tls) {
        if (!tls_) co_return make_error("no TLS context for " + url_.host);
        secure_.emplace(executor_, *tls_);
        co_return co_await connect_tls(*secure_, url_, timeout);
    }
    plain_.emplace(executor_);
    co_return co_await connect_tcp(*plain_, url_, timeout);
}

template <class Stream>
asio::awaitable<Result<HttpReply>> HttpChannel::exchange(Stream& stream, http::verb verb,
                                                         const std::string& target,
                                                         const std::string& body, bool& got_reply,
                                                         bool& keep_alive) {
    // 11 is HTTP/1.1 in Beast's encoding of the version (major times ten plus minor).
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, url_.host_header);
    for (const auto& [name, value] : headers_)
        request.set(name, value);
    // Only POSTs carry a body and a content type; GETs go without one.
    if (verb == http::verb::post) {
        request.set(http::field::content_type, "text/plain;charset=UTF-8");
        request.body() = body;
    }
    request.keep_alive(true);
    request.prepare_payload();

    error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("HTTP request to " + url_.host + " failed: " + ec.message());

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body over kMaxIncomingBytes makes the read fail with body_limit, which gets its own
    // message below.
    parser.body_limit(kMaxIncomingBytes);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // Taken before the body is read: any header byte counts as a reply, which tells request the
    // server did answer, so the request is not sent again.
    got_reply = parser.got_some();
    if (!ec) {
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
        co_return make_error("HTTP reply from " + url_.host + " larger than " +
                             std::to_string(kMaxIncomingBytes) + " bytes");
    }
    if (ec) co_return make_error("HTTP reply from " + url_.host + " failed: " + ec.message());
    auto response = parser.release();
    // False makes request drop the connection after returning this reply.
    keep_alive = response.keep_alive();
    co_return HttpReply{response.result_int(), std::move(response.body())};
}

asio::awaitable<Result<HttpReply>> HttpChannel::request(
    http::verb verb, std::string target, std::string body,
    std::chrono::steady_clock::duration timeout) {
    for (int attempt = 0;; ++attempt) {
        // shut may have run while the coroutine was suspended; this check and the ones after each
        // await keep a closed stream from being used further.
        if (shut_) co_return make_error("connection closed");
        const bool reused = is_open();
        if (!reused) {
            if (auto opened = co_await open(timeout); !opened) {
                drop();
                co_return make_error(opened.error());
            }
            if (shut_) co_return make_error("connection closed");
        }
        bool got_reply = false;
        bool keep_alive = false;
        Result<HttpReply> reply = make_error("no reply");
        if (url_.tls) {
            // The timer is armed per attempt and cleared after success, so an idle kept-alive
            // connection never times out between requests.
            boost::beast::get_lowest_layer(*secure_).expires_after(timeout);
            reply = co_await exchange(*secure_, verb, target, body, got_reply, keep_alive);
        } else {
            plain_->expires_after(timeout);
            reply = co_await exchange(*plain_, verb, target, body, got_reply, keep_alive);
        }
        if (shut_) co_return make_error("connection closed");
        if (reply.ok()) {
            if (url_.tls) {
                boost::beast::get_lowest_layer(*secure_).expires_never();
            } else {
                plain_->expires_never();
            }
            if (!keep_alive) drop();
            co_return reply;
        }
        drop();
        // A reused connection that fails before any reply byte, on attempt 0, loops once. The
        // second attempt opens a new connection, and because attempt is then 1, its failure is
        // returned. A failure on a fresh connection, or after a reply began, returns at once.
        if (!reused || got_reply || attempt > 0) co_return reply;
    }
}

}  // namespace vornu
