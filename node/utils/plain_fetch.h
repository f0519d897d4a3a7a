// Plain HTTP GET requests to endpoints that are not the node's server (the
// update manifest and the package index): no API key, no headers of the
// node's own, 4xx and 5xx replies reported as "HTTP {status}".
//
// Every fetch has a connect time-out and aborts a body that crawls along at
// under 1 KiB/s for 60 s (counted from the reply head on, so a slow server
// start is not cut); the reply head must arrive within 120 s; a body shorter
// than its Content-Length is an error.
// Blocking: callers run them on a blocking pool, never on a task thread.
// Calls share nothing.
#pragma once

#include <chrono>
#include <string>

#include "core/http/http_client.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

inline constexpr std::chrono::seconds PLAIN_FETCH_CONNECT_TIMEOUT{30};
inline constexpr uint64_t PLAIN_FETCH_LOW_SPEED_BYTES_PER_S = 1024;
inline constexpr std::chrono::seconds PLAIN_FETCH_LOW_SPEED_TIME{60};
// A server that takes the connection but never answers must not hold the
// caller forever.
inline constexpr std::chrono::seconds PLAIN_FETCH_HEAD_TIMEOUT{120};
inline constexpr std::chrono::seconds FETCH_URL_TEXT_TIMEOUT{15};

// The limits every plain fetch runs under.
HttpLimits plain_fetch_limits();

// The body as text (invalid UTF-8 replaced), within 15 s overall.
Result<std::string> fetch_url_text(std::string url);
// The body parsed as JSON; no overall time limit.
Result<Json> fetch_url_json(const std::string& url);

}  // namespace vornu
