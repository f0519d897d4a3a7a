/*
 * Turns one request for the node's server into one HTTP exchange, and a failed exchange into one
 * line of text. open_request builds the URL and the fixed headers, sets the per-phase limits and
 * opens the reply. send_request_raw hands that reply back with its body unread, while
 * send_server_request reads the whole body under a single body limit. Every open or read failure
 * goes through map_request_error, which fills a RequestError and flattens it with
 * describe_request_error. Reply headers are regrouped by lower-case name before either caller sees
 * them.
 */
#include "node/utils/do_request.h"

#include <strings.h>

#include <algorithm>
#include <system_error>

#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// ASCII only: bytes outside A to Z, each UTF-8 byte included, pass through unchanged.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Any byte outside 32..126 other than tab fails, whether char is signed or not, so a value holding
// UTF-8 is dropped whole.
bool is_visible_ascii_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Two passes. The first collects the distinct lower-cased names in order of first appearance. The
// second copies, for each name, every matching header in received order, so [A:1, b:2, a:3]
// becomes [a:1, a:3, b:2]. A name whose values all fail the check leaves no entry.
ReplyHeaders reply_headers(const std::vector<HttpHeader>& received) {
    ReplyHeaders grouped;
    std::vector<std::string> names;
    for (const auto& h : received) {
        std::string name = to_lower(h.name);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const auto& name : names) {
        for (const auto& h : received) {
            if (to_lower(h.name) == name && is_visible_ascii_or_tab(h.value)) {
                grouped.emplace_back(name, h.value);
            }
        }
    }
    return grouped;
}

// Kinds without a POSIX-style name give no code, and describe_request_error then leaves out its
// code= part.
std::optional<std::string> error_code(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::ConnectionRefused:
            return "ECONNREFUSED";
        case HttpErrorKind::ConnectionReset:
            return "ECONNRESET";
        case HttpErrorKind::ConnectionAborted:
            return "ECONNABORTED";
        case HttpErrorKind::BrokenPipe:
            return "EPIPE";
        case HttpErrorKind::TimedOut:
            return "ETIMEDOUT";
        case HttpErrorKind::HostNotFound:
            return "ENOTFOUND";
        default:
            return std::nullopt;
    }
}

// Length of valid UTF-8 text in UTF-16 code units.
size_t utf16_length(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // A lead byte of 0xF0 or above starts a four-byte sequence, which needs a surrogate pair:
        // "é" (2 bytes) counts 1, while a 4-byte emoji counts 2.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Builds and sends the request with the fixed header set. With whole_body the
// body time-out bounds reading all of it; otherwise each wait for more data.
Result<OpenServerReply> open_request(const ServerConnection& connection, std::string_view method,
                                     std::string_view path,
                                     const std::optional<std::string>& content_type,
                                     std::string_view body, const RequestTimeouts& timeouts,
                                     bool whole_body) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = build_request_url(connection, path);
    // Always sent, as "0" for an empty body.
    request.headers.push_back({"content-length", std::to_string(body.size())});
    // Each call opens its own connection, and the server closes it after the reply.
    request.headers.push_back({"connection", "close"});
    request.headers.push_back({"x-api-key", connection.apiKey});
    if (content_type) request.headers.push_back({"content-type", *content_type});
    request.headers.push_back({"x-vornu-request-source", "node"});
    request.body = std::string(body);
    request.limits.connect = timeouts.requestTimeout;
    request.limits.send = timeouts.requestTimeout;
    request.limits.head = timeouts.requestTimeout;
    (whole_body ? request.limits.body : request.limits.idle) = timeouts.bodyTimeout;
    request.stop = timeouts.stop;
    auto opened = http_open(request);
    if (!opened) {
        // The open failure becomes the caller's error text, with the same fields as a failed body
        // read.
        return make_error(
            map_request_error(connection, method, path, timeouts.timeoutMs, body, opened.error()));
    }
    HttpResponse& response = opened.value();
    // Any status is passed up as it is; judging it is the caller's job.
    uint16_t status = response.status();
    ReplyHeaders headers = reply_headers(response.headers());
    return OpenServerReply{status, std::move(headers), std::move(response)};
}

}  // namespace

// Joins the present fields with ", ", for example "Error: Connection refused, code=ECONNREFUSED,
// POST {url}, timeout=300000, contentLength=42, dataLength=40".
std::string describe_request_error(const RequestError& error) {
    std::vector<std::string> parts;
    parts.push_back(error.name.value_or("Error") + ": " + error.message);
    if (error.code && !error.code->empty()) parts.push_back("code=" + *error.code);
    if (error.status && *error.status != 0)
        parts.push_back("status=" + std::to_string(*error.status));
    // The method is upper-cased, and the trim drops surrounding white space.
    parts.push_back(trimmed_unicode(to_upper(error.method) + " " + error.url));
    if (error.timeout != 0) parts.push_back("timeout=" + std::to_string(error.timeout));
    for (const auto& [name, value] : error.headers) {
        // Only the first content-length header is looked at; the loop stops there even when its
        // value is empty.
        if (strcasecmp(name.c_str(), "content-length") == 0) {
            if (!value.empty()) parts.push_back("contentLength=" + value);
            break;
        }
    }
    // dataLength counts UTF-16 code units, not bytes.
    if (error.data) parts.push_back("dataLength=" + std::to_string(utf16_length(*error.data)));

    std::string line;
    for (const auto& part : parts) {
        // An empty part, such as a request line that trimmed to nothing, adds no separator.
        if (part.empty()) continue;
        if (!line.empty()) line += ", ";
        line += part;
    }
    return line;
}

std::string map_request_error(const ServerConnection& connection, std::string_view method,
                              std::string_view path, uint64_t timeout_ms, std::string_view body,
                              const HttpError& failure) {
    RequestError error;
    // An OS error number takes precedence; its system message replaces the client's text.
    error.message =
        failure.os_error != 0 ? std::system_category().message(failure.os_error) : failure.message;
    error.code = error_code(failure.kind);
    error.method = std::string(method);
    error.url = build_request_url(connection, path);
    error.headers.emplace_back("content-length", std::to_string(body.size()));
    error.timeout = timeout_ms;
    // data is kept only for a non-empty, valid UTF-8 body, so a binary body reports no dataLength.
    if (!body.empty() && is_valid_utf8(body)) error.data = std::string(body);
    return describe_request_error(error);
}

std::string http_error_text(const HttpError& failure) {
    // A status failure reads "HTTP 404"; every other failure keeps the client's message.
    if (failure.kind == HttpErrorKind::ErrorStatus) return "HTTP " + std::to_string(failure.status);
    return failure.message;
}

Result<OpenServerReply> send_request_raw(const ServerConnection& connection,
                                         std::string_view method, std::string_view path,
                                         const std::optional<std::string>& content_type,
                                         std::string_view body, const RequestTimeouts& timeouts) {
    // false: bodyTimeout bounds each wait of a later read of the open body.
    return open_request(connection, method, path, content_type, body, timeouts, false);
}

Result<ServerReply> send_server_request(const ServerConnection& connection, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& content_type,
                                        std::string_view body, const RequestTimeouts& timeouts) {
    // true: bodyTimeout bounds reading the whole body.
    auto opened = open_request(connection, method, path, content_type, body, timeouts, true);
    if (!opened) return make_error(opened.error());
    ServerReply reply{opened->status, std::move(opened->headers), {}};
    auto read = opened->body.read_all();
    if (!read) {
        // A body that fails mid-read is described the same way as a failed open.
        return make_error(
            map_request_error(connection, method, path, timeouts.timeoutMs, body, read.error()));
    }
    reply.body = std::move(read.value());
    return reply;
}

}  // namespace vornu
