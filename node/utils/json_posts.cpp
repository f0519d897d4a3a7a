/*
 * Posts JSON bodies to the node's server in three ways: once, as an open streaming reply, or in a
 * loop repeated until a 200. The retry loop normalises the path to one leading slash, wraps the
 * body as {"data": body}, serialises it once and resends the same payload on each attempt. It logs
 * every failure through log_error_or_stderr and waits through the chosen RetrySleep.
 * post_json_parse_checked and post_json_parse sit on top: they read the loop's text as JSON and
 * turn its give-up answers into an error or an error object.
 */
#include "node/utils/json_posts.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/json_access.h"
#include "core/logger.h"
#include "core/sleeper.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

const std::optional<std::string> kJson = std::string("application/json");
// Compared against the path after its leading slashes are stripped.
constexpr std::string_view kNonCriticalPath = "api/v2/stats/space-saved-add";

// A negative duration is reported as 0.
uint64_t to_timeout_ms(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? 0 : static_cast<uint64_t>(timeout.count());
}

void write_stderr_line(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool gave_up(const ServerConnection& connection) {
    // An empty stop_retrying means the loop is never abandoned.
    return connection.stop_retrying && connection.stop_retrying();
}

// The caller's pause, else the connection's, else the real one.
const RetrySleep& retry_pause(const ServerConnection& connection, const RetrySleep& sleep) {
    // Built once per process; handing back a reference to it stays valid after the call returns.
    static const RetrySleep real = sleep_on_this_thread;
    // A reference to the caller's own function, which lives for the whole loop.
    if (sleep) return sleep;
    return connection.retry_pause ? connection.retry_pause : real;
}

TextReply abandoned_reply(const std::string& sent_path) {
    Json error = Json::object();
    error["error"] = fmt::format("Request to {} abandoned: its caller has ended", sent_path);
    // Status 0 and gaveUp true mark the loop's own answer.
    return TextReply{0, json_dump_compact(error), true};
}

}  // namespace

void sleep_on_this_thread(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
}

void log_error_or_stderr(const ServerConnection& connection, std::string_view message) {
    if (connection.logger)
        write_log(*connection.logger, "ERROR", message);
    else
        write_stderr_line(message);
}

void log_warn_or_stderr(const ServerConnection& connection, std::string_view message) {
    if (connection.logger)
        write_log(*connection.logger, "WARN", message);
    else
        write_stderr_line(message);
}

Result<ServerReply> post_json_once(const ServerConnection& connection, std::string_view path,
                                   const Json& body, std::chrono::milliseconds timeout) {
    // One duration bounds every phase and is also the reported timeout.
    RequestTimeouts timeouts{to_timeout_ms(timeout), timeout, timeout};
    return send_server_request(connection, "POST", path, kJson, json_dump_compact(body), timeouts);
}

Result<TextReply> post_json_read_text(const ServerConnection& connection, std::string_view path,
                                      const Json& body, std::chrono::milliseconds timeout) {
    auto reply = post_json_once(connection, path, body, timeout);
    if (!reply) return make_error(reply.error());
    // Invalid UTF-8 in the body is replaced, not rejected.
    return TextReply{reply->status, to_utf8_lossy(std::move(reply->body))};
}

Result<OpenServerReply> post_json_streaming(const ServerConnection& connection,
                                            std::string_view path, const Json& body,
                                            std::chrono::milliseconds request_timeout,
                                            std::chrono::milliseconds body_timeout,
                                            const std::function<bool()>& stop) {
    RequestTimeouts timeouts{to_timeout_ms(request_timeout), request_timeout, body_timeout, stop};
    return send_request_raw(connection, "POST", path, kJson, json_dump_compact(body), timeouts);
}

TextReply post_json_with_retry(const ServerConnection& connection, std::string_view path,
                               const Json& body, bool showAttempts, const RetrySleep& sleep) {
    // Every leading slash is dropped: "//api/x" becomes "api/x" and is sent as "/api/x".
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    const std::string sent_path = "/" + std::string(path);
    const bool non_critical = path == kNonCriticalPath;

    Json wrapped = Json::object();
    wrapped["data"] = body;
    // Serialised once, outside the loop; each attempt resends the same bytes.
    const std::string payload = json_dump_compact(wrapped);
    // 300 s for each phase, reported as timeout=300000.
    const RequestTimeouts timeouts{
        static_cast<uint64_t>(std::chrono::milliseconds(SERVER_RETRY_ATTEMPT_TIMEOUT).count()),
        SERVER_RETRY_ATTEMPT_TIMEOUT, SERVER_RETRY_ATTEMPT_TIMEOUT};

    const RetrySleep& pause = retry_pause(connection, sleep);
    unsigned failures = 0;
    for (;;) {
        // Reset on each attempt, so a 10 s wait after a refusal does not carry over to later
        // failures.
        std::chrono::seconds wait = SERVER_RETRY_WAIT;
        auto reply = send_server_request(connection, "POST", sent_path, kJson, payload, timeouts);
        if (reply) {
            // Any other status, other 2xx codes included, counts as a failure and waits the
            // default 2 s.
            if (reply->status == 200) {
                return TextReply{200, to_utf8_lossy(std::move(reply->body))};
            }
            ++failures;
            log_error_or_stderr(connection,
                                fmt::format("Unexpected status {} contacting server (attempt {}), "
                                            "retrying...",
                                            reply->status, failures));
        } else {
            const std::string& error = reply.error();
            // The refusal is spotted in the description text, by its code or by the OS message.
            if (error.find("code=ECONNREFUSED") != std::string::npos ||
                error.find("Connection refused") != std::string::npos) {
                wait = SERVER_RETRY_WAIT_REFUSED;
            }
            if (showAttempts) {
                log_error_or_stderr(connection,
                                    fmt::format("Failed to contact server (attempt {}), retrying "
                                                "in {}s...",
                                                failures + 1, wait.count()));
            } else {
                log_error_or_stderr(
                    connection,
                    fmt::format("Failed to contact server, retrying in {}s...", wait.count()));
            }
            log_error_or_stderr(connection, error);
            ++failures;
        }
        // Both branches count, so the statistics path gives up after its 5th failed attempt
        // whatever the mix of failures.
        if (non_critical && failures >= SERVER_RETRY_LIMIT_NON_CRITICAL) {
            log_error_or_stderr(connection,
                                fmt::format("Max retries ({}) reached for non-critical endpoint "
                                            "{}, giving up",
                                            SERVER_RETRY_LIMIT_NON_CRITICAL, sent_path));
            // Status 200 with gaveUp set, so callers must check gaveUp, not the status.
            return TextReply{200, R"({"error":"Max retries exceeded"})", true};
        }
        // Asked before the pause, so a stop after a failure skips the wait.
        if (gave_up(connection)) return abandoned_reply(sent_path);
        // A stop during the pause sends no further attempt.
        if (sleep_unless_stopped(pause, wait, connection.stop_retrying))
            return abandoned_reply(sent_path);
    }
}

Json gave_up_reply(const std::string& error) {
    Json reply = Json::object();
    reply["error"] = error;
    return reply;
}

Result<Json> post_json_parse_checked(const ServerConnection& connection, std::string_view path,
                                     const Json& body, bool showAttempts, const RetrySleep& sleep) {
    TextReply reply = post_json_with_retry(connection, path, body, showAttempts, sleep);
    // A blank body, white space only, gives null.
    if (trim_unicode_space(reply.text).empty()) return Json(nullptr);
    Json parsed = Json::parse(reply.text, nullptr, false);
    // Text that is not one JSON document is returned as a JSON string.
    if (parsed.is_discarded()) return Json(reply.text);
    // A give-up becomes an error holding its "error" text, for example "Max retries exceeded".
    if (reply.gaveUp) return make_error(json_get_string(parsed, "error"));
    return parsed;
}

Json post_json_parse(const ServerConnection& connection, std::string_view path, const Json& body,
                     bool showAttempts, const RetrySleep& sleep) {
    Result<Json> reply = post_json_parse_checked(connection, path, body, showAttempts, sleep);
    // The error is turned back into an {"error": text} object, so this call never fails.
    return reply ? std::move(*reply) : gave_up_reply(reply.error());
}

}  // namespace vornu
