// JSON posts to the node's server: once, streaming, or insisting until the
// server answers 200.
//
// post_json_once and post_json_read_text make one attempt (callers that poll
// on a schedule); post_json_streaming hands back the open reply for a large
// body; post_json_with_retry wraps the body as {"data": body} and repeats the
// post until the status is 200, waiting 2 s after a failure (10 s after a
// refused connection) and logging each failure through the connection's log
// handle, or standard error without one. Only the statistics path
// "api/v2/stats/space-saved-add" is given up, after 5 attempts, and any
// request once the connection's stop_retrying answers true, which it is
// asked before each slice of a pause. Every call runs and sleeps on the
// calling thread; calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "node/utils/do_request.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds SERVER_RETRY_ATTEMPT_TIMEOUT{300};
inline constexpr std::chrono::seconds SERVER_RETRY_WAIT{2};
inline constexpr std::chrono::seconds SERVER_RETRY_WAIT_REFUSED{10};
inline constexpr unsigned SERVER_RETRY_LIMIT_NON_CRITICAL = 5;

struct TextReply {
    uint16_t status = 0;
    std::string text;  // the body as UTF-8, invalid sequences replaced by U+FFFD
    // The retry loop's own answer after giving up, not the server's: the
    // request failed whatever the status and text say.
    bool gaveUp = false;
};

// How the retry loop waits between attempts; tests pass one that records.
// Without one the loop takes the connection's retry_pause, else the real one.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;
void sleep_on_this_thread(std::chrono::milliseconds wait);

// One POST of the body as it is, with `timeout` for every phase.
Result<ServerReply> post_json_once(const ServerConnection& connection, std::string_view path,
                                   const Json& body, std::chrono::milliseconds timeout);
Result<TextReply> post_json_read_text(const ServerConnection& connection, std::string_view path,
                                      const Json& body, std::chrono::milliseconds timeout);

// Posts {"data": body} until the server answers 200. Never fails: the
// statistics path gives up with (200, {"error":"Max retries exceeded"}), and
// a connection whose stop_retrying answers true after a failed attempt or
// during the pause after it with
// (0, {"error":"Request to {path} abandoned: its caller has ended"}).
TextReply post_json_with_retry(const ServerConnection& connection, std::string_view path,
                               const Json& body, bool showAttempts, const RetrySleep& sleep = {});

// post_json_with_retry, then the reply read as JSON: a blank body gives null,
// a body that is not one JSON document gives that text as a JSON string.
Json post_json_parse(const ServerConnection& connection, std::string_view path, const Json& body,
                     bool showAttempts, const RetrySleep& sleep = {});

// post_json_parse for callers that must tell a failed request from a reply:
// the retry loop's give-up is the error (its `error` text), and any reply
// of the server, whatever its fields, is the value.
Result<Json> post_json_parse_checked(const ServerConnection& connection, std::string_view path,
                                     const Json& body, bool showAttempts,
                                     const RetrySleep& sleep = {});

// The give-up reply post_json_parse hands back for a failed request.
Json gave_up_reply(const std::string& error);

// One POST of the body as it is; returns once the reply head is in.
// `request_timeout` bounds each phase up to the reply head, `body_timeout`
// each wait of a read of the open body; `stop` (when set) ends the request
// and the reading of its body once it answers true.
Result<OpenServerReply> post_json_streaming(const ServerConnection& connection,
                                            std::string_view path, const Json& body,
                                            std::chrono::milliseconds request_timeout,
                                            std::chrono::milliseconds body_timeout,
                                            const std::function<bool()>& stop = {});

// The message through the connection's log handle, else to standard error.
void log_error_or_stderr(const ServerConnection& connection, std::string_view message);
void log_warn_or_stderr(const ServerConnection& connection, std::string_view message);

}  // namespace vornu
