/*
 * Runs HTTP requests through libcurl on the calling thread, with one easy handle per request
 * driven by its own multi handle. http_open validates and configures the handle in start, then
 * pumps until the final reply head is parsed. The returned HttpResponse then either pulls the body
 * piece by piece through read, where libcurl is paused once kMaxBuffered unread bytes wait, or
 * collects all of it through read_all, bounded by max_body_bytes. The pump alternates
 * curl_multi_perform with curl_multi_poll and checks the stop callback and the time limits between
 * waits. Callbacks record phase changes, headers and the first error, and later calls report that
 * error.
 */
#include "core/http/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/env.h"
#include "core/memory_return.h"

namespace vornu {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes held before the transfer is paused until the reader catches up.
constexpr size_t kMaxBuffered = 256 * 1024;
// The longest the pump sleeps without news from the connection; it wakes
// sooner for the nearest of the request's limits (and libcurl's own timers).
constexpr milliseconds kLongestWait{60000};

// Global libcurl setup runs once per process, however many threads start transfers.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Returns a message for the first problem found, or nullopt. It rejects anything that could break
// the request's lines: a method or header name with a non-token character (e.g. "GET " fails on
// its space), a URL byte at or below 0x20 or 0x7f, or a CR, LF or NUL in a header value.
std::optional<std::string> check_request(const HttpRequest& request) {
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return fmt::format("invalid HTTP method \"{}\"", request.method);
    }
    for (char c : request.url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return "invalid URL: it contains a space or control character";
    }
    for (const auto& header : request.headers) {
        if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
                return is_token_char(static_cast<unsigned char>(c));
            })) {
            return fmt::format("invalid HTTP header name \"{}\"", header.name);
        }
        // The explicit length of 3 puts the NUL byte into the searched set; the bare literal would
        // end at it.
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fmt::format("invalid HTTP header value for \"{}\": it contains CR, LF or NUL",
                               header.name);
        }
    }
    return std::nullopt;
}

HttpErrorKind kind_of_os_error(int err) {
    switch (err) {
        case ECONNREFUSED:
            return HttpErrorKind::ConnectionRefused;
        case ECONNRESET:
            return HttpErrorKind::ConnectionReset;
        case ECONNABORTED:
            return HttpErrorKind::ConnectionAborted;
        case EPIPE:
            return HttpErrorKind::BrokenPipe;
        case ETIMEDOUT:
            return HttpErrorKind::TimedOut;
        default:
            return HttpErrorKind::Other;
    }
}

std::string ms_text(milliseconds d) {
    return std::to_string(d.count());
}

}  // namespace

// One request in flight: an easy handle driven by its own multi handle, so the
// caller can pull the body piece by piece and the limits are checked between
// socket waits.
class HttpTransfer {
  public:
    explicit HttpTransfer(const HttpRequest& request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    std::optional<HttpError> start();
    std::optional<HttpError> wait_for_head();
    HttpResult<size_t> read(char* buffer, size_t size);
    HttpResult<std::string> read_all();

    uint16_t status = 0;
    std::vector<HttpHeader> headers;

  private:
    // Phases advance in this order: Sending is set by on_connected, AwaitingHead by pump once the
    // body is out, Body by header_line at the end of the final head, and Finished by finish. Each
    // phase's time limit is checked only while that phase is current.
    enum class Phase { Connecting, Sending, AwaitingHead, Body, Finished };

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_connected(void* self, char*, char*, int, int);
    static size_t on_read(char* data, size_t size, size_t count, void* self);

    void header_line(std::string_view line);
    // Drives the transfer until `ready` holds, it finishes, or a limit is hit.
    template <class Ready>
    void pump(Ready ready);
    std::optional<HttpError> limit_hit(Clock::time_point now) const;
    // How long the pump may sleep before a limit could be hit.
    milliseconds wait_until_next_limit(Clock::time_point now) const;
    HttpError too_large(std::optional<curl_off_t> announced) const;
    void finish(std::optional<HttpError> error);
    HttpError error_from_curl(CURLcode code) const;

    HttpRequest request_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* header_list_ = nullptr;
    // libcurl writes its detailed message here. Zero-filled, so error_from_curl sees an empty
    // first byte until a message is written.
    char error_buffer_[CURL_ERROR_SIZE] = {};

    Phase phase_ = Phase::Connecting;
    bool in_head_ = false;  // between a status line and its blank line
    bool paused_ = false;
    bool body_read_ = false;   // the body reader has reached its end
    bool collecting_ = false;  // read_all: the whole body goes into buffer_
    // Body bytes received and not yet handed out. offset_ marks how far read has consumed them; in
    // read_all mode this holds the whole body.
    std::string buffer_;
    size_t offset_ = 0;
    std::optional<HttpError> error_;

    Clock::time_point started_;
    Clock::time_point phase_started_;
    Clock::time_point body_started_;
    // Start of the idle limit's window. It is only set while a read waits, so time the caller
    // spends away from the body is never idle time; while collecting, each arriving piece restarts
    // it.
    std::optional<Clock::time_point> read_wait_started_;  // set while a read waits
    uint64_t body_bytes_ = 0;
    // The low-speed window: when it began and body_bytes_ at that moment. pump moves it forward
    // whenever enough bytes have arrived.
    Clock::time_point speed_window_start_;
    uint64_t speed_window_bytes_ = 0;
    Clock::time_point reader_left_;  // when the last read returned
};

HttpTransfer::HttpTransfer(const HttpRequest& request) : request_(request) {}

// The easy handle is detached from its multi handle before either is cleaned up.
HttpTransfer::~HttpTransfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(header_list_);
}

std::optional<HttpError> HttpTransfer::start() {
    // Validation comes before any libcurl setup, so an invalid request fails with InvalidRequest
    // and no handles are created.
    if (auto bad = check_request(request_)) {
        return HttpError{HttpErrorKind::InvalidRequest, *bad};
    }
    init_curl_once();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_)
        return HttpError{HttpErrorKind::Other, "could not create an HTTP client"};

    // Header lines: "name;" is libcurl's way of sending an empty value. A
    // Content-Type or Expect the caller does not set is suppressed rather
    // than invented by libcurl.
    bool has_content_type = false;
    for (const auto& h : request_.headers) {
        // An empty value becomes e.g. "X-Trace;", which sends "X-Trace:" with nothing after it.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
        if (strcasecmp(h.name.c_str(), "content-type") == 0) has_content_type = true;
    }
    // A bare "Content-Type:" removes the header libcurl would add for a POST body.
    if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    if (request_.body_reader) {
        // A reader gives no length up front, so the body goes out in chunks.
        header_list_ = curl_slist_append(header_list_, "Transfer-Encoding: chunked");
    }
    header_list_ = curl_slist_append(header_list_, "Expect:");

    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl has its own CA defaults and ignores OpenSSL's variables; the
    // socket link (OpenSSL's default paths) honours them, so both links trust
    // the same store.
    if (auto file = env_nonempty("SSL_CERT_FILE"))
        curl_easy_setopt(easy_, CURLOPT_CAINFO, file->c_str());
    if (auto dir = env_nonempty("SSL_CERT_DIR"))
        curl_easy_setopt(easy_, CURLOPT_CAPATH, dir->c_str());
    // Through a proxy an https request first opens a tunnel; the proxy's
    // "200 Connection established" head must not be taken for the reply.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Each request opens a new connection and does not leave it for reuse.
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    if (request_.follow_redirects) {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // Only libcurl times the Connecting phase: limit_hit has no case for it.
    if (request_.limits.connect.count() > 0) {
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request_.limits.connect.count()));
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // This callback fires once the connection is up, just before the request is sent, and marks
    // the start of Sending.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpTransfer::on_connected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);

    const std::string& method = request_.method;
    // A GET with a body falls through to CUSTOMREQUEST, and the body is then attached below with
    // POSTFIELDS, so the method line stays GET while the body is still sent.
    if (method == "POST") {
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    } else if (method == "GET" && request_.body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request_.body_reader) {
        // POST mode makes libcurl pull the body through on_read; a method set above with
        // CUSTOMREQUEST, e.g. PUT, still names the request.
        if (method != "POST") curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    } else if (method == "POST" || !request_.body.empty()) {
        // The pointer is into request_'s own body, which lives as long as this transfer.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body.size()));
    }

    // started_ anchors the total limit; phase_started_ counts from here until on_connected
    // restarts it.
    started_ = phase_started_ = Clock::now();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        return HttpError{HttpErrorKind::Other, "could not start the HTTP request"};
    }
    return std::nullopt;
}

int HttpTransfer::on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<HttpTransfer*>(self);
    t->phase_ = Phase::Sending;
    t->phase_started_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t HttpTransfer::on_read(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t room = size * count;
    // The reader may give less than asked (a file read in small pieces); the
    // buffer is filled before it goes out, so each send and each chunk of the
    // body carries a whole buffer rather than one small read.
    size_t filled = 0;
    // Stops when the buffer is full or the reader returns 0. E.g. with room 16384 and a reader
    // giving 4096 bytes a call, four calls fill it. Once the body has ended, a return of 0 tells
    // libcurl the body is complete.
    while (filled < room && !t->body_read_) {
        HttpResult<size_t> n = HttpError{HttpErrorKind::Other, "the request body reader failed"};
        try {
            n = t->request_.body_reader(data + filled, room - filled);
        } catch (const std::exception& e) {
            n = HttpError{HttpErrorKind::Other, e.what()};
        }
        if (!n) {
            // Kept as the request's failure: libcurl only reports an abort.
            if (!t->error_) t->error_ = n.error();
            return CURL_READFUNC_ABORT;
        }
        if (n.value() == 0) t->body_read_ = true;
        // min keeps a reader that claims more than the room it was given from pushing filled past
        // room.
        filled += std::min(n.value(), room - filled);
    }
    return filled;
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<HttpTransfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
}

void HttpTransfer::header_line(std::string_view line) {
    // Lines after the final head are trailers and do not reach headers.
    if (phase_ == Phase::Body || phase_ == Phase::Finished) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new head: after an interim 1xx reply or a followed redirect.
        headers.clear();
        in_head_ = true;
        return;
    }
    if (!in_head_) return;
    if (line.empty()) {
        in_head_ = false;
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        // A 1xx or a followed redirect leaves the phase unchanged; its headers stay until the next
        // "HTTP/" line clears them. A 3xx without a Location header counts as the final reply.
        bool interim = code >= 100 && code < 200;
        bool redirect_followed = request_.follow_redirects && code >= 300 && code < 400 &&
                                 std::any_of(headers.begin(), headers.end(), [](const auto& h) {
                                     return strcasecmp(h.name.c_str(), "location") == 0;
                                 });
        if (interim || redirect_followed) return;
        // The status is only set for the final head, so status stays 0 until a reply that is
        // neither interim nor a followed redirect has ended.
        status = static_cast<uint16_t>(code);
        phase_ = Phase::Body;
        body_started_ = speed_window_start_ = Clock::now();
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // An obsolete folded line continues the previous value.
        auto rest = line.substr(line.find_first_not_of(" \t"));
        headers.back().value += " ";
        headers.back().value += rest;
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The name is kept as sent and the value is trimmed at both ends: "Content-Length:  42 " gives
    // {"Content-Length", "42"}.
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    size_t n = size * count;
    // Returning 0 instead of n makes libcurl end the transfer with a write error; the size error
    // recorded first is what the caller sees.
    if (t->collecting_) {
        if (t->buffer_.size() + n > t->request_.max_body_bytes) {
            if (!t->error_) t->error_ = t->too_large(std::nullopt);
            return 0;  // ends the transfer
        }
        t->buffer_.append(data, n);
        t->body_bytes_ += n;
        t->read_wait_started_ = Clock::now();
        return n;
    }
    // Pausing leaves this piece untaken, and libcurl delivers it again after CURLPAUSE_CONT.
    // buffer_ can exceed kMaxBuffered by the last piece accepted.
    if (t->buffer_.size() - t->offset_ >= kMaxBuffered) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer_.append(data, n);
    t->body_bytes_ += n;
    return n;
}

// The total limit applies in every phase; the others apply only in their own phase.
std::optional<HttpError> HttpTransfer::limit_hit(Clock::time_point now) const {
    const HttpLimits& l = request_.limits;
    auto timed_out = [](std::string text) {
        return HttpError{HttpErrorKind::TimedOut, std::move(text)};
    };
    if (l.total.count() > 0 && now - started_ >= l.total) {
        return timed_out("Operation timed out: the request took longer than " + ms_text(l.total) +
                         " ms");
    }
    switch (phase_) {
        case Phase::Sending:
            if (l.send.count() > 0 && now - phase_started_ >= l.send) {
                return timed_out("Operation timed out: sending the request took longer than " +
                                 ms_text(l.send) + " ms");
            }
            break;
        case Phase::AwaitingHead:
            if (l.head.count() > 0 && now - phase_started_ >= l.head) {
                return timed_out("Operation timed out: no reply within " + ms_text(l.head) + " ms");
            }
            break;
        case Phase::Body:
            if (l.body.count() > 0 && now - body_started_ >= l.body) {
                return timed_out("Operation timed out: reading the reply body took longer than " +
                                 ms_text(l.body) + " ms");
            }
            if (l.idle.count() > 0 && read_wait_started_ && now - *read_wait_started_ >= l.idle) {
                return timed_out("Operation timed out: no body data received for " +
                                 ms_text(l.idle) + " ms");
            }
            // Fails when the window has not moved for low_speed_time; the window moves whenever
            // low_speed_bytes_per_s times low_speed_time bytes have arrived inside it.
            if (l.low_speed_bytes_per_s > 0 && l.low_speed_time.count() > 0 &&
                now - speed_window_start_ >= l.low_speed_time) {
                return timed_out(fmt::format(
                    "Operation too slow: less than {} bytes/sec transferred the last {} seconds",
                    l.low_speed_bytes_per_s, l.low_speed_time.count() / 1000.0));
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

milliseconds HttpTransfer::wait_until_next_limit(Clock::time_point now) const {
    const HttpLimits& l = request_.limits;
    Clock::time_point next = now + kLongestWait;
    const auto bound = [&](Clock::time_point from, milliseconds limit) {
        if (limit.count() > 0) next = std::min(next, from + limit);
    };
    bound(started_, l.total);
    switch (phase_) {
        case Phase::Sending:
            bound(phase_started_, l.send);
            break;
        case Phase::AwaitingHead:
            bound(phase_started_, l.head);
            break;
        case Phase::Body:
            bound(body_started_, l.body);
            if (read_wait_started_) bound(*read_wait_started_, l.idle);
            if (l.low_speed_bytes_per_s > 0) bound(speed_window_start_, l.low_speed_time);
            break;
        default:
            break;
    }
    // Rounded up, so the limit has passed when the pump looks again.
    const auto wait = std::chrono::ceil<milliseconds>(next - now);
    // A limit already past gives 0, so the poll returns at once and the next round reports it.
    return std::clamp(wait, milliseconds(0), kLongestWait);
}

HttpError HttpTransfer::error_from_curl(CURLcode code) const {
    std::string text = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
    long os_errno = 0;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {HttpErrorKind::HostNotFound, text};
        case CURLE_OPERATION_TIMEDOUT:
            return {HttpErrorKind::TimedOut, text};
        case CURLE_PARTIAL_FILE:
            return {HttpErrorKind::ShortBody, text};
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {HttpErrorKind::InvalidRequest, text};
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
            // Connect, send and receive failures carry the socket's errno as well, mapped to a
            // more specific kind.
            return {kind_of_os_error(static_cast<int>(os_errno)), text, static_cast<int>(os_errno)};
        default:
            return {HttpErrorKind::Other, text};
    }
}

// Only the first error is kept. Detaching the easy handle ends the transfer; both handles are
// freed in the destructor.
void HttpTransfer::finish(std::optional<HttpError> error) {
    phase_ = Phase::Finished;
    if (error && !error_) error_ = std::move(error);
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
}

template <class Ready>
void HttpTransfer::pump(Ready ready) {
    // ready is tested before any I/O, so a pump whose condition already holds returns at once.
    while (phase_ != Phase::Finished && !ready()) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode code = msg->data.result;
            // A transfer that ends cleanly without the final head having been parsed is still an
            // error.
            if (code != CURLE_OK) {
                finish(error_from_curl(code));
            } else if (phase_ != Phase::Body) {
                finish(HttpError{HttpErrorKind::Other, "the server sent no reply head"});
            } else {
                finish(std::nullopt);
            }
        }
        if (phase_ == Phase::Finished) return;
        // The phase moves on once the whole body is out: a fixed body by libcurl's upload count, a
        // reader's body when it has returned 0.
        if (phase_ == Phase::Sending) {
            curl_off_t sent = 0;
            curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
            const bool all_sent = request_.body_reader
                                      ? body_read_
                                      : static_cast<uint64_t>(sent) >= request_.body.size();
            if (all_sent) {
                phase_ = Phase::AwaitingHead;
                phase_started_ = Clock::now();
            }
        }
        if (request_.stop && request_.stop()) {
            finish(HttpError{HttpErrorKind::Stopped, "the transfer was stopped on request"});
            return;
        }
        auto now = Clock::now();
        // E.g. 1000 bytes/s over 30000 ms wants 30000 bytes; once that many have arrived since the
        // window began, the window restarts now.
        if (phase_ == Phase::Body && request_.limits.low_speed_bytes_per_s > 0) {
            uint64_t wanted = request_.limits.low_speed_bytes_per_s *
                              static_cast<uint64_t>(request_.limits.low_speed_time.count()) / 1000;
            if (body_bytes_ - speed_window_bytes_ >= wanted) {
                speed_window_start_ = now;
                speed_window_bytes_ = body_bytes_;
            }
        }
        if (auto hit = limit_hit(now)) {
            finish(std::move(hit));
            return;
        }
        // A condition met during this round returns here, without a poll wait first.
        if (ready()) return;
        milliseconds wait = wait_until_next_limit(now);
        // With a stop callback, each wait is capped so that a stop is noticed within
        // HTTP_STOP_POLL.
        if (request_.stop) wait = std::min(wait, HTTP_STOP_POLL);
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

std::optional<HttpError> HttpTransfer::wait_for_head() {
    pump([this] { return phase_ == Phase::Body; });
    // A status of 0 means no final head was parsed; the recorded error, if any, explains why.
    if (status == 0) {
        return error_ ? *error_ : HttpError{HttpErrorKind::Other, "the server sent no reply head"};
    }
    // Error statuses fail with the status attached, and the transfer with its body goes when the
    // caller drops this error.
    if (request_.fail_on_error_status && status >= 400) {
        return HttpError{HttpErrorKind::ErrorStatus,
                         fmt::format("The requested URL returned error: {}", status), 0, status};
    }
    // The caller's time away from the body counts from here.
    reader_left_ = Clock::now();
    return std::nullopt;
}

HttpResult<size_t> HttpTransfer::read(char* out, size_t size) {
    // New data is fetched only once every buffered byte has been handed out, and pump then runs
    // until at least one byte arrives or the transfer ends.
    if (offset_ == buffer_.size()) {
        if (phase_ == Phase::Body) {
            // The time the caller spent away from the body does not count as slow.
            auto away = Clock::now() - reader_left_;
            // The caller's absence moves the low-speed window forward: away 5 s with the window
            // begun at t=0 puts its start at t=5.
            speed_window_start_ += away;
            buffer_.clear();
            offset_ = 0;
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            read_wait_started_ = Clock::now();
            pump([this] { return offset_ < buffer_.size(); });
            read_wait_started_.reset();
        }
    }
    reader_left_ = Clock::now();
    if (offset_ < buffer_.size()) {
        size_t n = std::min(size, buffer_.size() - offset_);
        std::memcpy(out, buffer_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    if (error_) return *error_;
    return size_t{0};
}

HttpError HttpTransfer::too_large(std::optional<curl_off_t> announced) const {
    const size_t limit = request_.max_body_bytes;
    constexpr size_t mib = size_t{1} << 20;
    std::string bound = fmt::format("{} bytes", limit);
    // The MiB form is added only for whole mebibytes: 8388608 gives "8388608 bytes (8 MiB)".
    if (limit >= mib && limit % mib == 0) bound += fmt::format(" ({} MiB)", limit / mib);
    bound += ", the most a reply is read into memory";
    if (announced) {
        return HttpError{
            HttpErrorKind::BodyTooLarge,
            fmt::format("Reply body too large: {} bytes announced, over {}", *announced, bound)};
    }
    return HttpError{HttpErrorKind::BodyTooLarge,
                     fmt::format("Reply body too large: over {}", bound)};
}

HttpResult<std::string> HttpTransfer::read_all() {
    // The announced length is checked before any body is read; a HEAD reply announces a body that
    // never comes.
    if (status != 0 && request_.method != "HEAD") {
        curl_off_t announced = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<uint64_t>(announced) > request_.max_body_bytes) {
            // Whatever became of the transfer since, this is why it is refused.
            error_ = too_large(announced);
            finish(std::nullopt);
            return *error_;
        }
        // One buffer for the whole body: no regrowth on the way.
        if (announced > 0) buffer_.reserve(static_cast<size_t>(announced));
    }
    // Bytes already handed out by read are dropped, and bytes buffered but unread become the start
    // of the body.
    buffer_.erase(0, offset_);
    offset_ = 0;
    if (buffer_.size() > request_.max_body_bytes) {
        finish(too_large(std::nullopt));
        return *error_;
    }
    collecting_ = true;
    if (phase_ == Phase::Body) {
        speed_window_start_ += Clock::now() - reader_left_;
        read_wait_started_ = Clock::now();
        if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        // The pump runs until the transfer finishes; collecting_ makes on_body keep every piece
        // and enforce max_body_bytes.
        pump([] { return false; });
        read_wait_started_.reset();
    }
    collecting_ = false;
    reader_left_ = Clock::now();
    if (error_) {
        // On failure the partly collected body is freed rather than returned.
        buffer_ = std::string();
        return *error_;
    }
    note_large_buffer(buffer_.size());
    // buffer_ is left empty after the body is moved out.
    return std::exchange(buffer_, std::string());
}

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

uint16_t HttpResponse::status() const {
    return transfer_->status;
}
const std::vector<HttpHeader>& HttpResponse::headers() const {
    return transfer_->headers;
}
HttpResult<size_t> HttpResponse::read(char* buffer, size_t size) {
    return transfer_->read(buffer, size);
}

HttpResult<std::string> HttpResponse::read_all() {
    return transfer_->read_all();
}

// Returns once the final head is in: a failed start, a missing head or, when requested, an error
// status fails here, before any body is read.
HttpResult<HttpResponse> http_open(const HttpRequest& request) {
    auto transfer = std::make_unique<HttpTransfer>(request);
    if (auto error = transfer->start()) return *error;
    if (auto error = transfer->wait_for_head()) return *error;
    return HttpResponse(std::move(transfer));
}

// Reads the whole body in memory through read_all, so max_body_bytes bounds the reply.
HttpResult<HttpReply> http_fetch(const HttpRequest& request) {
    auto opened = http_open(request);
    if (!opened) return opened.error();
    HttpResponse& response = opened.value();
    auto body = response.read_all();
    if (!body) return body.error();
    return HttpReply{response.status(), response.headers(), std::move(body.value())};
}

}  // namespace vornu
