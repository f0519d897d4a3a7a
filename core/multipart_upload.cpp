/*
 * Builds and sends a multipart upload. upload_file_multipart loops over attempts, and each attempt
 * (send_once) makes a fresh boundary, builds the text preamble, opens the file and hands a
 * MultipartBodyReader to the HTTP client as a pull-style body. The reader serves the preamble,
 * then the file in reads of at most UPLOAD_READ_BYTES, then the closing boundary. After a failed
 * attempt the code logs warnings, pauses for a doubling wait from retry_wait_ms, and at the end
 * returns the last attempt's error text.
 */
#include "core/multipart_upload.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/norm_join_path.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace vornu {
namespace {

void log_upload_error(const std::optional<Logger>& logger, std::string_view message) {
    if (logger) {
        write_log(*logger, "ERROR", message);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
}

// Doubles the first wait per attempt: attempt 1 gives 1000 ms, 2 gives 2000, 3 gives 4000 and 4
// gives 8000.
uint64_t retry_wait_ms(uint64_t attempt) {
    if (attempt <= 1) return static_cast<uint64_t>(UPLOAD_FIRST_RETRY_WAIT.count());
    const uint64_t base = static_cast<uint64_t>(UPLOAD_FIRST_RETRY_WAIT.count());
    const uint64_t shift = attempt - 1;
    // A shift that would push bits past 64 saturates to the largest value instead of wrapping.
    if (shift >= 64 || base > (std::numeric_limits<uint64_t>::max() >> shift)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return base << shift;
}

// Copies up to `size` bytes from position `at` and advances it; requires at <= text.size(), and
// returns 0 once the text is used up.
size_t copy_from(const std::string& text, size_t& at, char* buffer, size_t size) {
    const size_t n = std::min(size, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return n;
}

// One attempt; nothing on success, else its error text.
std::optional<std::string> send_once(const UploadFileRequest& request) {
    const std::string boundary = make_multipart_boundary(static_cast<uint32_t>(::getpid()),
                                                         std::chrono::system_clock::now());
    std::string preamble = build_multipart_preamble(request, boundary);

    const int fd = ::open(request.localPath.c_str(), O_RDONLY | O_CLOEXEC);
    // An unopenable file ends the attempt before any request is made; the errno text is its error.
    if (fd < 0) return os_error_text(errno);
    // The reader takes the descriptor and closes it when this attempt returns, on every path
    // below.
    MultipartBodyReader body(boundary, std::move(preamble), fd);

    HttpRequest http;
    http.method = "POST";
    http.url = request.url;
    http.headers = {{"x-api-key", request.apiKey},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary},
                    {"x-vornu-request-source", "node"}};
    // The callback holds `body` by reference, so the client must finish with it before send_once
    // returns.
    http.body_reader = [&body](char* buffer, size_t size) {
        return body.read_multipart_body(buffer, size);
    };
    http.limits.total = UPLOAD_TIMEOUT;
    http.fail_on_error_status = true;
    http.stop = request.stopRequested;

    auto opened = http_open(http);
    if (!opened) {
        const HttpError& error = opened.error();
        // With fail_on_error_status set, a 4xx or 5xx reply arrives here as ErrorStatus and
        // reports only the code.
        if (error.kind == HttpErrorKind::ErrorStatus) return fmt::format("HTTP {}", error.status);
        return error.message;
    }
    auto text = opened->read_all();
    if (!text) return text.error().message;
    const uint16_t status = opened->status();
    // Other non-2xx statuses that got through (for example a 3xx) carry the reply body, decoded
    // lossily as UTF-8.
    if (status < 200 || status > 299) {
        return fmt::format("Upload failed with status {}: {}", status, to_utf8_lossy(text.value()));
    }
    return std::nullopt;
}

}  // namespace

std::string make_multipart_boundary(uint32_t pid, std::chrono::system_clock::time_point now) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    const uint64_t count = nanos.count() > 0 ? static_cast<uint64_t>(nanos.count()) : 0;
    return fmt::format("vornu-vask-boundary-{}-{}", pid, count);
}

std::string sanitize_multipart_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '"') c = '_';
    }
    return out;
}

std::string multipart_file_name(std::string_view local_path) {
    std::string_view last;
    size_t at = 0;
    // The `<=` runs one last pass for the piece after the final slash; empty and "." pieces are
    // skipped, so "dir/file/" and "dir/file/." both yield "file".
    while (at <= local_path.size()) {
        size_t end = local_path.find('/', at);
        if (end == std::string_view::npos) end = local_path.size();
        const std::string_view part = local_path.substr(at, end - at);
        if (!part.empty() && part != ".") last = part;
        at = end + 1;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "upload.bin";
    return sanitize_multipart_name(last);
}

void write_multipart_text_field(std::string& out, std::string_view boundary, std::string_view name,
                                std::string_view value) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                       boundary, sanitize_multipart_name(name), value);
}

std::string build_multipart_preamble(const UploadFileRequest& request, std::string_view boundary) {
    std::string out;
    write_multipart_text_field(out, boundary, "filePath", request.filePath);
    write_multipart_text_field(out, boundary, "fileSize", std::to_string(request.fileSize));
    write_multipart_text_field(out, boundary, "nodeID", request.nodeID);
    write_multipart_text_field(out, boundary, "workerID", request.workerID);
    write_multipart_text_field(out, boundary, "reqID", request.reqID);
    out += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, multipart_file_name(request.localPath));
    return out;
}

MultipartBodyReader::MultipartBodyReader(std::string boundary, std::string preamble, int fd)
    : boundary_(std::move(boundary)), preamble_(std::move(preamble)), fd_(fd) {}

MultipartBodyReader::~MultipartBodyReader() {
    if (fd_ >= 0) ::close(fd_);
}

HttpResult<size_t> MultipartBodyReader::read_multipart_body(char* buffer, size_t size) {
    if (size == 0) return size_t{0};
    // The preamble is served first and may take several calls; the file is not read until the
    // preamble is exhausted.
    if (preamble_at_ < preamble_.size()) return copy_from(preamble_, preamble_at_, buffer, size);
    while (!file_done_) {
        // Reads stop at UPLOAD_READ_BYTES even when the buffer is larger; a read interrupted by a
        // signal is retried.
        const ssize_t n = ::read(fd_, buffer, std::min(size, UPLOAD_READ_BYTES));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return HttpError{HttpErrorKind::Other, os_error_text(err), err};
        }
        if (n > 0) {
            // Let other workers' threads run between pieces of a long transfer.
            sched_yield();
            return static_cast<size_t>(n);
        }
        // At end of file the closing boundary is built once, the loop ends, and later calls go
        // straight to copying it.
        file_done_ = true;
        closing_ = fmt::format("\r\n--{}--\r\n", boundary_);
    }
    return copy_from(closing_, closing_at_, buffer, size);
}

void log_upload_warning(const std::optional<Logger>& logger, std::string_view message) {
    if (logger) {
        write_log(*logger, "WARN", message);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
}

Status upload_file_multipart(const UploadFileRequest& request, const std::optional<Logger>& logger,
                             const Sleeper& sleep) {
    // Attempts count from 1, so attempts = 3 means two retries with waits of 1000 and 2000 ms.
    const uint64_t attempts = request.attempts == 0 ? UPLOAD_DEFAULT_ATTEMPTS : request.attempts;
    const std::string label =
        fmt::format("Upload file \"{}\"", norm_join_path({to_utf8_lossy(request.localPath)}));
    for (uint64_t attempt = 1;; ++attempt) {
        std::optional<std::string> error = send_once(request);
        if (!error) return {};
        // A stop request ends the loop with the current error, without the final failure line or a
        // pause.
        if (request.stopRequested && request.stopRequested()) return make_error(std::move(*error));
        if (attempt >= attempts) {
            log_upload_error(logger, fmt::format("{} failed after {} attempts", label, attempts));
            return make_error(std::move(*error));
        }
        const uint64_t wait = retry_wait_ms(attempt);
        log_upload_warning(logger, fmt::format("{} failed (attempt {}/{}), retrying in {}ms...",
                                               label, attempt, attempts, wait));
        log_upload_warning(logger, fmt::format("Error: {}", *error));
        // The wait is capped at the largest int64 so the conversion to milliseconds cannot
        // overflow; when the pause returns true, no further attempt is made and the last error is
        // returned.
        if (sleep_unless_stopped(sleep,
                                 std::chrono::milliseconds(
                                     std::min<uint64_t>(wait, std::numeric_limits<int64_t>::max())),
                                 request.stopRequested))
            return make_error(std::move(*error));
    }
}

}  // namespace vornu
