// The HTTP/1.1 client of every request, download and upload the node makes
// (the socket link has its own transport): a small wrapper over libcurl.
//
// A request names its method, URL, headers (sent in the given order and
// letter case), body and limits; http_open sends it and returns once the
// reply head has arrived, leaving the body to be read in pieces (a reader the
// caller pulls), and http_fetch reads the whole reply into one buffer, up to
// a cap (a download read piece by piece has none). Every request opens its
// own connection. TLS always verifies the certificate chain and host name
// against the system's CA store, or the one SSL_CERT_FILE / SSL_CERT_DIR
// name as for the node's other OpenSSL connections; proxies come from the
// environment (an https URL goes through a CONNECT tunnel, whose own reply
// head is not the server's); only http and https URLs are accepted. Failures come back as an
// HttpError with a kind the callers can act on. A header name or value that could split the request
// (CR, LF, NUL) refuses the request before anything is sent. Each call runs wholly on the calling
// thread; an HttpResponse belongs to one thread at a time. Calls on different threads share
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornu {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

enum class HttpErrorKind {
    InvalidRequest,     // refused before sending: bad URL, method or header
    ConnectionRefused,  // ECONNREFUSED
    ConnectionReset,    // ECONNRESET
    ConnectionAborted,  // ECONNABORTED
    BrokenPipe,         // EPIPE
    TimedOut,           // a time-out of the system or one of the request's limits
    HostNotFound,       // no address for the host
    ErrorStatus,        // a 4xx or 5xx reply when the request treats them as failures
    ShortBody,          // the body ended before its Content-Length
    BodyTooLarge,       // a body read whole is larger than the request's cap
    Stopped,            // the request's stop predicate asked it to end
    Other,              // TLS, protocol and other I/O failures
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;  // the client's one-line description
    int os_error = 0;     // errno of an operating-system I/O failure, else 0
    uint16_t status = 0;  // the reply status of an ErrorStatus failure
};

// A value or the HttpError that prevented it.
template <class T>
class [[nodiscard]] HttpResult {
  public:
    HttpResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    HttpResult(HttpError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const HttpError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, HttpError> v_;
};

// A request body produced while it is sent: fills `buffer` with up to `size`
// bytes and returns how many, 0 at the end of the body, or the failure that
// ends the request. Called on the thread that sends the request, repeatedly
// until the client's send buffer is full or the body has ended.
using HttpBodyReader = std::function<HttpResult<size_t>(char* buffer, size_t size)>;

// Time limits of one request; zero means no limit of that kind (libcurl's
// own 300 s applies to connecting).
struct HttpLimits {
    using ms = std::chrono::milliseconds;
    ms connect{0};  // resolving, connecting and the TLS handshake
    ms send{0};     // sending the request head and body
    ms head{0};     // from the request sent to the complete reply head
    ms body{0};     // reading the whole body
    ms idle{0};     // the longest wait of one read for the next body data
    ms total{0};    // the whole exchange, from start to the end of the body
    // Low-speed abort, counted from the reply head on: the transfer fails when
    // fewer than low_speed_bytes_per_s * low_speed_time bytes arrive within
    // low_speed_time. Off when either is zero. Time the caller spends between
    // reads is not counted.
    uint64_t low_speed_bytes_per_s = 0;
    ms low_speed_time{0};
};

// The largest reply body read whole into memory by default: far beyond any
// sound reply, as the socket link's 64 MiB frame limit.
inline constexpr size_t MAX_REPLY_BODY_BYTES = size_t{64} << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order, after libcurl's Host and Accept
    std::string body;
    // When set, the body comes from here instead of `body`, sent with chunked
    // transfer coding (no length announced).
    HttpBodyReader body_reader;
    HttpLimits limits;
    bool fail_on_error_status = false;  // a 4xx or 5xx reply becomes an ErrorStatus failure
    bool follow_redirects = false;      // up to 10, http and https only
    // Bound of a body read whole (read_all, http_fetch); reads piece by
    // piece are not bounded.
    size_t max_body_bytes = MAX_REPLY_BODY_BYTES;
    // When set, asked on the calling thread at least every HTTP_STOP_POLL
    // while the request waits on the network; true ends it with a Stopped
    // failure (a worker's cancel need not wait for a long transfer).
    std::function<bool()> stop;
};

inline constexpr std::chrono::milliseconds HTTP_STOP_POLL{100};

class HttpTransfer;

// An open reply: status and headers are known, the body is read on demand.
class HttpResponse {
  public:
    explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    uint16_t status() const;
    // The reply's headers in arrival order, names as the server wrote them.
    const std::vector<HttpHeader>& headers() const;
    // Reads up to `size` body bytes; 0 means the body has ended. A failure
    // (time-out, short body, reset) is final: later reads return it again.
    HttpResult<size_t> read(char* buffer, size_t size);
    // Reads the rest of the body into one buffer; a body larger than the
    // request's max_body_bytes (announced or read) is a BodyTooLarge failure,
    // and the transfer ends there.
    HttpResult<std::string> read_all();

  private:
    std::unique_ptr<HttpTransfer> transfer_;
};

struct HttpReply {
    uint16_t status = 0;
    std::vector<HttpHeader> headers;
    std::string body;
};

// Sends the request and waits for the final reply head.
HttpResult<HttpResponse> http_open(const HttpRequest& request);
// Sends the request and reads the whole reply.
HttpResult<HttpReply> http_fetch(const HttpRequest& request);

}  // namespace vornu
