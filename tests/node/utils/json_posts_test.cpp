/*
 * Tests the node's JSON POST helpers against a fake server and a closed port. post_json_with_retry
 * wraps the value as data, posts it and repeats until status 200. Between attempts it pauses
 * through a sleep the caller passes in or, without one, through the connection's retry_pause and
 * stop_retrying hooks. post_json_parse and post_json_parse_checked turn its text into JSON, while
 * post_json_once, post_json_read_text and post_json_streaming send the value unwrapped, once, with
 * a caller-given time-out. RecordingSleep replaces real waits, so a loop that would keep retrying
 * can be ended.
 */
#include "node/utils/json_posts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/logger.h"
#include "tests/support/closed_port.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeServerSession;

ServerConnection connect_to(const std::string& base_url) {
    auto connection = parse_server_url(base_url, "key");
    EXPECT_TRUE(connection.ok());
    return connection.value();
}

// Splits captured output at newlines so each log message can be compared whole; a trailing newline
// adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Thrown from the recorded sleep, it unwinds out of post_json_with_retry, which is how these tests
// end a loop that would otherwise keep retrying.
struct StopRetrying : std::runtime_error {
    StopRetrying() : std::runtime_error("stop") {}
};

// Records the waits instead of sleeping; after `limit` waits it ends the
// otherwise endless retry loop by throwing.
struct RecordingSleep {
    std::vector<milliseconds> waits;
    size_t limit = 100;
    // The returned sleep captures this object, so the RecordingSleep must outlive every call made
    // with it.
    RetrySleep fn() {
        return [this](milliseconds wait) {
            waits.push_back(wait);
            if (waits.size() >= limit) throw StopRetrying();
        };
    }
};

TEST(PostJsonWithRetry, OnlyStatus200EndsTheLoopAndOtherStatusesWait2s) {
    FakeServerSession server;
    // Queued replies are used one per request before the standing reply takes over, so the first
    // three attempts see 500, 201 and 204.
    server.queue_replies("POST", "/api/v2/cruddb",
                         {{{"status", 500}}, {{"status", 201}}, {{"status", 204}}});
    server.set_reply("POST", "/api/v2/cruddb", {{"status", 200}, {"bodyBase64", "Y2Fmw6kg/w=="}});
    RecordingSleep sleep;
    testing::internal::CaptureStderr();
    TextReply reply = post_json_with_retry(connect_to(server.base_url()), "api/v2/cruddb",
                                           Json{{"a", 1}}, true, sleep.fn());
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text, "caf\xc3\xa9 \xef\xbf\xbd");
    // Success statuses other than 200, such as 201 and 204, are retried like a 500, each after a 2
    // s wait.
    EXPECT_EQ(sleep.waits, (std::vector<milliseconds>{seconds(2), seconds(2), seconds(2)}));
    EXPECT_EQ(lines_of(err),
              (std::vector<std::string>{
                  "Unexpected status 500 contacting server (attempt 1), retrying...",
                  "Unexpected status 201 contacting server (attempt 2), retrying...",
                  "Unexpected status 204 contacting server (attempt 3), retrying..."}));
    Json records = server.requests();
    ASSERT_EQ(records.size(), 4u);
    // Every attempt resends the same wrapped body.
    for (const auto& record : records)
        EXPECT_EQ(record["body"], R"({"data":{"a":1}})");
}

TEST(PostJsonWithRetry, RefusedConnectionWaits10sAndTheStatisticsPathGivesUpAfter5) {
    test::ClosedPort closed;
    RecordingSleep sleep;
    testing::internal::CaptureStderr();
    // The statistics path is given without a leading slash, yet the messages show it with one.
    TextReply reply =
        post_json_with_retry(connect_to(closed.base_url()), "api/v2/stats/space-saved-add",
                             Json{{"n", 1}}, true, sleep.fn());
    auto lines = lines_of(testing::internal::GetCapturedStderr());

    // Giving up does not fail the call: it returns status 200 with an error object as text and
    // sets gaveUp.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text, R"({"error":"Max retries exceeded"})");
    EXPECT_TRUE(reply.gaveUp);
    // Five attempts need only four waits, since the loop gives up right after the fifth failure
    // without pausing.
    EXPECT_EQ(sleep.waits, std::vector<milliseconds>(4, seconds(10)));
    // Five failures of two lines each, plus the final give-up line, make 11 lines.
    ASSERT_EQ(lines.size(), 11u);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(lines[2 * (attempt - 1)], "Failed to contact server (attempt " +
                                                std::to_string(attempt) + "), retrying in 10s...");
        // contentLength=16 is the length of the wrapped body with data around the n object, and
        // timeout=300000 is the retry loop's own request limit.
        EXPECT_EQ(lines[2 * (attempt - 1) + 1],
                  "Error: Connection refused, code=ECONNREFUSED, POST " + closed.base_url() +
                      "/api/v2/stats/space-saved-add, timeout=300000, contentLength=16, "
                      "dataLength=16");
    }
    EXPECT_EQ(lines.back(),
              "Max retries (5) reached for non-critical endpoint /api/v2/stats/space-saved-add, "
              "giving up");
}

TEST(PostJsonWithRetry, OtherFailuresWait2sAndWithoutAttemptNumbers) {
    FakeServerSession server;
    server.queue_replies("POST", "/api/v2/x", {{{"action", "reset"}}});
    server.set_reply("POST", "/api/v2/x", {{"body", "fine"}});
    RecordingSleep sleep;
    testing::internal::CaptureStderr();
    TextReply reply =
        post_json_with_retry(connect_to(server.base_url()), "/api/v2/x", {}, false, sleep.fn());
    auto lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(reply.text, "fine");
    // A reset connection on this path waits 2 s once, and its message carries no attempt number.
    EXPECT_EQ(sleep.waits, std::vector<milliseconds>{seconds(2)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Failed to contact server, retrying in 2s...");
    EXPECT_TRUE(lines[1].starts_with("Error: Connection reset by peer, code=ECONNRESET, POST "))
        << lines[1];
}

TEST(PostJsonWithRetry, OnlyTheExactStatisticsPathIsNonCritical) {
    test::ClosedPort closed;
    auto connection = connect_to(closed.base_url());
    // Leading slashes, even two, are stripped before the comparison, but a trailing slash or a
    // change of case makes the path critical.
    const std::pair<const char*, bool> cases[] = {
        {"api/v2/stats/space-saved-add", true},   {"/api/v2/stats/space-saved-add", true},
        {"//api/v2/stats/space-saved-add", true}, {"api/v2/stats/space-saved-add/", false},
        {"API/v2/stats/space-saved-add", false},
    };
    for (const auto& [path, gives_up] : cases) {
        SCOPED_TRACE(path);
        RecordingSleep sleep;
        // A limit of six lets a non-critical path give up after its four waits, while a critical
        // one is stopped by the throw on its sixth.
        sleep.limit = 6;
        testing::internal::CaptureStderr();
        bool stopped = false;
        try {
            (void)post_json_with_retry(connection, path, {}, false, sleep.fn());
        } catch (const StopRetrying&) {
            stopped = true;
        }
        testing::internal::GetCapturedStderr();
        // A give-up returns normally, so only the critical paths reach the catch.
        EXPECT_EQ(stopped, !gives_up);
        EXPECT_EQ(sleep.waits.size(), gives_up ? 4u : 6u);
    }
}

TEST(PostJsonWithRetry, LogsThroughTheConnectionsLogger) {
    FakeServerSession server;
    server.queue_replies("POST", "/api/v2/x", {{{"status", 503}}});
    server.set_reply("POST", "/api/v2/x", {{"body", "{}"}});
    test::TempDir dir;
    auto connection = connect_to(server.base_url());
    // With its own logger set on the connection, the retry message is found in node.log at ERROR
    // level rather than on stderr.
    connection.logger = new_logger_env_only((dir.path() / "node.log").string());
    RecordingSleep sleep;
    testing::internal::CaptureStdout();
    (void)post_json_with_retry(connection, "/api/v2/x", {}, true, sleep.fn());
    testing::internal::GetCapturedStdout();
    std::string log = test::read_file(dir.path() / "node.log");
    EXPECT_NE(log.find("Unexpected status 503 contacting server (attempt 1), retrying..."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

// Without a caller's pause the connection's is taken. A stop is asked
// between slices of the pause, so one that comes during it sends no further
// attempt; a stop that never comes leaves the attempts and pauses as they were.
TEST(PostJsonWithRetry, AStopDuringThePauseSendsNoFurtherAttempt) {
    // Each case lists the pause slices expected, the requests the server should see and whether
    // the call gave up.
    const struct {
        const char* name;
        bool withStop;
        size_t stopAtSlice;  // 0: never
        std::vector<milliseconds> slices;
        size_t attempts;
        bool gaveUp;
    } cases[] = {
        {"stop in the third slice", true, 3, std::vector<milliseconds>(3, milliseconds(100)), 1,
         true},
        {"a stop that never comes", true, 0, std::vector<milliseconds>(20, milliseconds(100)), 2,
         false},
        {"no stop", false, 0, {seconds(2)}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServerSession server;
        server.queue_replies("POST", "/api/v2/cruddb", {{{"status", 500}}});
        server.set_reply("POST", "/api/v2/cruddb", {{"body", "fine"}});
        auto connection = connect_to(server.base_url());
        bool stopped = false;
        // stop_retrying is set only for the stop cases and reads the flag that the pause callback
        // sets.
        if (c.withStop) connection.stop_retrying = [&stopped] { return stopped; };
        std::vector<milliseconds> slices;
        // With a stop hook, the 2 s pause is made of twenty 100 ms slices with a stop check after
        // each; without one it is a single 2 s call.
        connection.retry_pause = [&](milliseconds slice) {
            slices.push_back(slice);
            stopped = slices.size() == c.stopAtSlice;
        };
        testing::internal::CaptureStderr();
        // No sleep is passed, so the connection's retry_pause and stop_retrying are used.
        const TextReply reply = post_json_with_retry(connection, "api/v2/cruddb", {}, false);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(slices, c.slices);
        // A stop in the third slice leaves the first failed attempt as the only request; otherwise
        // the retry reaches the standing reply.
        EXPECT_EQ(server.requests().size(), c.attempts);
        EXPECT_EQ(reply.gaveUp, c.gaveUp);
        EXPECT_EQ(reply.text, c.gaveUp ? R"({"error":"Request to /api/v2/cruddb abandoned: its )"
                                         R"(caller has ended"})"
                                       : "fine");
    }
}

TEST(PostJsonParse, BlankIsNullAndNonJsonIsAString) {
    FakeServerSession server;
    // Whitespace-only bodies, including the no-break and ideographic spaces, parse to null; text
    // that is not wholly valid JSON, like the array followed by a word, comes back as a JSON
    // string.
    const std::pair<std::string, Json> cases[] = {
        {"", nullptr},
        {" \n\t\r\n", nullptr},
        {"\u00a0\u3000\n", nullptr},
        {"ok", "ok"},
        {"42", 42},
        {"[1] x", "[1] x"},
        {R"({"a":[1,2]})", Json{{"a", {1, 2}}}},
    };
    auto connection = connect_to(server.base_url());
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        server.set_reply("POST", "/p", {{"body", body}});
        // The standing reply is replaced before each call, so one server and connection serve
        // every case.
        EXPECT_EQ(post_json_parse(connection, "p", {}, false), expected);
    }
}

// A reply that looks like the give-up is still the server's reply; only the
// loop's own give-up is a failed request, and post_json_parse keeps handing
// that back as the object with `error`.
TEST(PostJsonParseChecked, OnlyTheLoopsOwnGiveUpIsAFailedRequest) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/cruddb",
                     {{"status", 200}, {"body", R"({"error":"Max retries exceeded"})"}});
    // A server body equal to the give-up text is still an ok reply, since only the loop's own
    // give-up counts as a failed request.
    const auto reply =
        post_json_parse_checked(connect_to(server.base_url()), "api/v2/cruddb", {}, false);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, (Json{{"error", "Max retries exceeded"}}));

    test::ClosedPort closed;
    RecordingSleep sleep;
    testing::internal::CaptureStderr();
    // On the closed port the statistics path gives up after five attempts; the checked form turns
    // that into an error holding the message, while post_json_parse returns the error object.
    const auto gave_up = post_json_parse_checked(
        connect_to(closed.base_url()), "api/v2/stats/space-saved-add", {}, false, sleep.fn());
    const Json parsed = post_json_parse(connect_to(closed.base_url()),
                                        "api/v2/stats/space-saved-add", {}, false, sleep.fn());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(gave_up.ok());
    EXPECT_EQ(gave_up.error(), "Max retries exceeded");
    EXPECT_EQ(parsed, (Json{{"error", "Max retries exceeded"}}));
}

TEST(PostJsonOnce, SendsTheBodyUnwrappedAndReportsItsOwnTimeout) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/poll-worker-limits",
                     {{"status", 404}, {"bodyBase64", "/w=="}});
    auto connection = connect_to(server.base_url());
    // post_json_read_text treats a 404 as an ok reply and decodes its body to text, here a single
    // replacement character.
    auto text =
        post_json_read_text(connection, "/api/v2/poll-worker-limits", Json{{"a", 1}}, seconds(30));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->status, 404);
    EXPECT_EQ(text->text, "\xef\xbf\xbd");
    // The body goes out as given, without the data wrapper that the retry loop adds.
    EXPECT_EQ(server.requests()[0]["body"], R"({"a":1})");

    test::ClosedPort closed;
    auto failed = post_json_once(connect_to(closed.base_url()), "x", {}, seconds(30));
    ASSERT_FALSE(failed.ok());
    // seconds(30) is reported in milliseconds as timeout=30000.
    EXPECT_NE(failed.error().find(", timeout=30000, "), std::string::npos) << failed.error();
}

TEST(PostJsonStreaming, HandsBackTheOpenReplyAndTimesOutAnIdleRead) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/file/download",
                     {{"action", "chunks"},
                      {"headers", {{"Content-Length", "10"}}},
                      {"chunks", {{{"data", "01234"}}}},
                      {"hangAfterChunks", true}});
    // The 3600 s limit bounds getting the reply head, and the 300 ms one bounds each later read of
    // the body.
    auto open = post_json_streaming(connect_to(server.base_url()), "/api/v2/file/download",
                                    Json{{"file", "/m/a.mkv"}}, seconds(3600), milliseconds(300));
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_EQ(open->status, 200);
    // Reply header names arrive in lower case.
    EXPECT_EQ(open->headers, (ReplyHeaders{{"content-length", "10"}, {"connection", "close"}}));
    char buffer[64];
    auto first = open->body.read(buffer, sizeof buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buffer, first.value()), "01234");
    // The server sends five of the ten announced bytes and then hangs, so the second read fails
    // with TimedOut after the 300 ms idle limit.
    auto stalled = open->body.read(buffer, sizeof buffer);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, HttpErrorKind::TimedOut);
    EXPECT_EQ(server.requests()[0]["body"], R"({"file":"/m/a.mkv"})");
}

TEST(PostJsonStreaming, FailureBeforeTheReplyHeadIsDescribedWithTheRequestTimeout) {
    test::ClosedPort closed;
    const Json body = {{"file", "/m/a.mkv"}};
    auto open = post_json_streaming(connect_to(closed.base_url()), "/api/v2/file/download", body,
                                    seconds(3600), seconds(300));
    ASSERT_FALSE(open.ok());
    // Before any reply head, the text reports the 3600 s request limit as 3600000, not the 300 s
    // read limit, and the unwrapped body is 19 bytes.
    EXPECT_EQ(open.error(), "Error: Connection refused, code=ECONNREFUSED, POST " +
                                closed.base_url() +
                                "/api/v2/file/download, timeout=3600000, contentLength=19, "
                                "dataLength=19");
}

}  // namespace
}  // namespace vornu
