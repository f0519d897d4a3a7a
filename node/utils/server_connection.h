// The node's address of its server: ServerConnection and request URLs.
//
// A connection is parsed once from the configuration's serverURL and apiKey;
// every request to the server is addressed through build_request_url. The
// owner puts a log handle into the connection right after parsing it, and
// from then on the connection is read-only, so copies may be used from any
// number of threads; clone_server_connection gives a copy whose log handle
// shares the original's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/server_address.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

struct ServerConnection : ServerAddress {
    std::string url;  // serverURL as configured, for what is handed on as text
    std::string apiKey;
    std::optional<Logger> logger;  // without one, request messages go to standard error
    // When set and true, requests that repeat until 200 stop repeating, also
    // in the middle of a pause (a plugin session that has ended, or an item
    // the worker was asked to stop, no longer waits for their answers).
    std::function<bool()> stop_retrying;
    // The pause between such attempts when the caller names none; empty: the
    // real pause. Tests put one here to reach requests made deep inside a job.
    Sleeper retry_pause;
};

// Parses serverURL (parse_server_address); the connection has no log handle yet.
Result<ServerConnection> parse_server_url(std::string_view server_url, std::string_view api_key);

// The full URL of a server path: scheme, host, given port, base path, and the
// path with exactly one leading "/".
std::string build_request_url(const ServerConnection& connection, std::string_view path);

ServerConnection clone_server_connection(const ServerConnection& connection);

// Adds `stop` to the connection's stop_retrying: it then answers true when
// either does.
void add_retry_stop(ServerConnection& connection, std::function<bool()> stop);

// A copy without stop_retrying: its requests repeat until the server answers
// 200 whatever stop the original carries. For what ends an item (its verdict,
// a finished flow's records), which a late stop must not leave half sent.
ServerConnection insisting_connection(const ServerConnection& connection);

}  // namespace vornu
