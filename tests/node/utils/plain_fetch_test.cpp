/*
 * Exercises the node's plain URL fetches, fetch_url_text and fetch_url_json, against a local fake
 * server and against a port that never accepts a connection. Each fetch returns a result whose
 * error is a short text. Non-2xx replies become HTTP followed by the status, short bodies and
 * timeouts carry the client's wording, and JSON that fails to parse reports a parse error. The
 * tests also check which headers these fetches send and the transfer limits they run under.
 */
#include "node/utils/plain_fetch.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "tests/support/fake_server.h"
#include "tests/support/unanswered_port.h"

namespace vornu {
namespace {

using test::FakeServerSession;

TEST(PlainFetch, ErrorStatusesAreHttpAndTheStatusForBoth) {
    FakeServerSession server;
    server.set_reply("GET", "/missing", {{"status", 404}, {"body", "{}"}});
    server.set_reply("GET", "/broken", {{"status", 503}, {"body", "{}"}});
    for (const char* path : {"/missing", "/broken"}) {
        SCOPED_TRACE(path);
        // Both fetch kinds must report the same text, HTTP 404 or HTTP 503, with nothing from the
        // body.
        std::string status = std::string(path) == "/missing" ? "HTTP 404" : "HTTP 503";
        auto text = fetch_url_text(server.base_url() + path);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), status);
        auto json = fetch_url_json(server.base_url() + path);
        ASSERT_FALSE(json.ok());
        EXPECT_EQ(json.error(), status);
    }
}

TEST(PlainFetch, TextAndJsonBodies) {
    FakeServerSession server;
    server.set_reply("GET", "/empty", {{"status", 200}});
    server.set_reply("GET", "/manifest", {{"bodyBase64", "eyJ2IjoiMS4wIn3/"}});  // {"v":"1.0"}\xff
    server.set_reply("GET", "/index", {{"body", {{"versions", {"2.1", "2.2"}}}}});
    server.set_reply("GET", "/moved", {{"status", 301}, {"headers", {{"Location", "/index"}}}});

    auto empty = fetch_url_text(server.base_url() + "/empty");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), "");
    auto manifest = fetch_url_text(server.base_url() + "/manifest");
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    // A text fetch does not fail on the invalid trailing byte; the byte comes back as the UTF-8
    // replacement character.
    EXPECT_EQ(manifest.value(), "{\"v\":\"1.0\"}\xef\xbf\xbd");

    // The 301 is followed to /index, so the JSON fetch returns the index body.
    auto index = fetch_url_json(server.base_url() + "/moved");
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index.value(), (Json{{"versions", {"2.1", "2.2"}}}));
    auto not_json = fetch_url_json(server.base_url() + "/manifest");
    ASSERT_FALSE(not_json.ok());
    EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
    // An empty 200 body is valid text but not valid JSON, so only the JSON fetch fails.
    auto blank = fetch_url_json(server.base_url() + "/empty");
    ASSERT_FALSE(blank.ok());
    EXPECT_NE(blank.error().find("parse error"), std::string::npos) << blank.error();

    // No API key or other header of the node's own; the JSON fetch names its type.
    Json records = server.requests();
    for (const auto& record : records) {
        EXPECT_TRUE(test::recorded_header_values(record, "x-api-key").empty());
        EXPECT_TRUE(test::recorded_header_values(record, "x-vornu-request-source").empty());
    }
    // records[2] is the request to /moved, the first JSON fetch, which comes after the fetches of
    // /empty and /manifest.
    EXPECT_EQ(test::recorded_header_values(records[2], "content-type"),
              std::vector<std::string>{"application/json"});
}

TEST(PlainFetch, ABodyShorterThanItsContentLengthIsAnError) {
    FakeServerSession server;
    server.set_reply("GET", "/short",
                     {{"action", "short-body"}, {"body", "0123456789"}, {"contentLength", 20}});
    auto text = fetch_url_text(server.base_url() + "/short");
    ASSERT_FALSE(text.ok());
    // Content-Length promises 20 bytes but only 10 arrive, so the error names the 10 bytes still
    // missing.
    EXPECT_NE(text.error().find("10 bytes remaining"), std::string::npos) << text.error();
    EXPECT_FALSE(fetch_url_json(server.base_url() + "/short").ok());
}

TEST(PlainFetch, SlowFetchesEndAtTheirOverallAndConnectLimits) {
    // A text fetch from a server that never answers ends after its 15 s; a
    // JSON fetch, which has no overall limit, still ends when a connection
    // is never taken (the 30 s connect time-out). Both run at once.
    FakeServerSession server;
    server.set_reply("GET", "/hang", {{"action", "hang"}});
    test::UnansweredPort silent;
    // Running both fetches at once bounds the test by the longer 30 s wait instead of 45 s.
    auto text =
        std::async(std::launch::async, [&] { return fetch_url_text(server.base_url() + "/hang"); });
    auto json = std::async(std::launch::async,
                           [&] { return fetch_url_json(silent.base_url() + "/index.json"); });
    auto text_result = text.get();
    auto json_result = json.get();
    ASSERT_FALSE(text_result.ok());
    EXPECT_NE(text_result.error().find("timed out"), std::string::npos) << text_result.error();
    // The text fetch's error names its 15000 ms limit.
    EXPECT_NE(text_result.error().find("15000"), std::string::npos) << text_result.error();
    ASSERT_FALSE(json_result.ok());
    // curl words the elapsed time, which can run a millisecond or so past the limit.
    std::smatch elapsed;
    ASSERT_TRUE(std::regex_search(json_result.error(), elapsed, std::regex(R"(after (\d+) ms)")))
        << json_result.error();
    int elapsed_ms = std::stoi(elapsed[1].str());
    // The window accepts 30 s plus up to one second of slack.
    EXPECT_GE(elapsed_ms, 30000) << json_result.error();
    EXPECT_LT(elapsed_ms, 31000) << json_result.error();
}

TEST(PlainFetch, LimitsAreAConnectTimeoutAndA1KiBPerSecondFloorOver60s) {
    // The client's low-speed abort itself is exercised in the HTTP client's tests.
    HttpLimits limits = plain_fetch_limits();
    EXPECT_GT(limits.connect.count(), 0);
    EXPECT_EQ(limits.low_speed_bytes_per_s, 1024u);
    EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));
    // A zero total means JSON fetches have no overall limit; text fetches get their own 15 s cap.
    EXPECT_EQ(limits.total.count(), 0);
    EXPECT_EQ(FETCH_URL_TEXT_TIMEOUT, std::chrono::seconds(15));
}

}  // namespace
}  // namespace vornu
