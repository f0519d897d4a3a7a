// Sending one request to the node's server, and describing its failures.
//
// send_request_raw turns a request for the server into HTTP: the URL from the
// ServerConnection, the node's fixed headers in their fixed order, per-phase
// time-outs, no redirects followed and no status treated as a failure. A
// failure comes back as one line of text (describe_request_error) naming the
// error, its POSIX-style code, the request line and the sizes; callers log it,
// retry on it or pass it on. Nothing here logs or retries. Every call builds
// its own client and connection, so calls on different threads share only the
// read-only connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_client.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct RequestTimeouts {
    uint64_t timeoutMs = 0;  // only reported ("timeout=" of an error description)
    // Each of resolving and connecting, sending the request, and waiting for
    // the reply head may take this long.
    std::chrono::milliseconds requestTimeout{0};
    // Bounds reading the reply body: the whole body for send_server_request,
    // each wait for more data for the open body of send_request_raw.
    std::chrono::milliseconds bodyTimeout{0};
    // When set, the request ends (a Stopped failure) once this answers true;
    // asked at least every HTTP_STOP_POLL while the request waits.
    std::function<bool()> stop;
};

// Reply headers: names in lower case, grouped by name in order of first
// appearance; values that are not tab or visible ASCII are left out.
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServerReply {
    uint16_t status = 0;
    ReplyHeaders headers;
    std::string body;
};

// A reply whose body has not been read yet.
struct OpenServerReply {
    uint16_t status = 0;
    ReplyHeaders headers;
    HttpResponse body;
};

struct RequestError {
    std::optional<std::string> name;  // "Error" when absent
    std::string message;
    std::optional<std::string> code;  // ECONNREFUSED, ECONNRESET, ...
    std::optional<uint16_t> status;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t timeout = 0;
    std::optional<std::string> data;  // the body when not empty and valid UTF-8
};

// Sends the request and returns once the reply head is in.
Result<OpenServerReply> send_request_raw(const ServerConnection& connection,
                                         std::string_view method, std::string_view path,
                                         const std::optional<std::string>& content_type,
                                         std::string_view body, const RequestTimeouts& timeouts);

// Sends the request and reads the whole reply.
Result<ServerReply> send_server_request(const ServerConnection& connection, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& content_type,
                                        std::string_view body, const RequestTimeouts& timeouts);

// The description of a failed request.
std::string map_request_error(const ServerConnection& connection, std::string_view method,
                              std::string_view path, uint64_t timeout_ms, std::string_view body,
                              const HttpError& failure);

std::string describe_request_error(const RequestError& error);

// The message of a failure of a request with the client's default settings:
// "HTTP {status}" for a 4xx or 5xx reply, else the client's own text.
std::string http_error_text(const HttpError& failure);

}  // namespace vornu
