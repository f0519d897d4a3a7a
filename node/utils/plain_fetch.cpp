/*
 * Builds plain GET requests that follow redirects and treat 4xx and 5xx replies as failures, under
 * the shared plain-fetch limits. The text form adds a 15 s overall limit and replaces invalid
 * UTF-8. The JSON form parses the body, and either form reports failures as text.
 */
#include "node/utils/plain_fetch.h"

#include <utility>

#include "core/utf8.h"
#include "node/utils/do_request.h"

namespace vornu {
namespace {

HttpRequest plain_get(std::string url) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.limits = plain_fetch_limits();
    // With this set, a 4xx or 5xx reply arrives as an ErrorStatus failure, which http_error_text
    // turns into "HTTP 404".
    request.fail_on_error_status = true;
    request.follow_redirects = true;
    return request;
}

}  // namespace

HttpLimits plain_fetch_limits() {
    HttpLimits limits;
    limits.connect = PLAIN_FETCH_CONNECT_TIMEOUT;
    limits.head = PLAIN_FETCH_HEAD_TIMEOUT;
    limits.low_speed_bytes_per_s = PLAIN_FETCH_LOW_SPEED_BYTES_PER_S;
    limits.low_speed_time = PLAIN_FETCH_LOW_SPEED_TIME;
    return limits;
}

Result<std::string> fetch_url_text(std::string url) {
    HttpRequest request = plain_get(std::move(url));
    // Bounds the whole exchange, on top of the per-phase limits.
    request.limits.total = FETCH_URL_TEXT_TIMEOUT;
    auto reply = http_fetch(request);
    if (!reply) return make_error(http_error_text(reply.error()));
    return to_utf8_lossy(reply->body);
}

Result<Json> fetch_url_json(const std::string& url) {
    HttpRequest request = plain_get(url);
    request.headers.push_back({"content-Type", "application/json"});
    auto reply = http_fetch(request);
    if (!reply) return make_error(http_error_text(reply.error()));
    // A parse failure becomes the error's text rather than escaping as an exception.
    try {
        return Json::parse(reply->body);
    } catch (const Json::parse_error& e) {
        return make_error(e.what());
    }
}

}  // namespace vornu
