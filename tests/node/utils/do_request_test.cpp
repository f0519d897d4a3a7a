/*
 * Exercises the node's low-level HTTP client against a fake server and against ports that refuse
 * or never answer. send_server_request reads a whole reply, while send_request_raw hands back an
 * open body. What reaches the server is checked through the fake server's recorded requests.
 * Failures are compared as full text, which joins an error name and message, an optional code and
 * status, the method and full URL, the time-out and the body's lengths. describe_request_error
 * builds that line from a RequestError, map_request_error builds it from an HttpError plus the
 * request, and http_error_text gives the message part.
 */
#include "node/utils/do_request.h"

#include <gtest/gtest.h>

#include "tests/support/closed_port.h"
#include "tests/support/fake_server.h"
#include "tests/support/unanswered_port.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using test::FakeServerSession;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Marks the test failed if the base URL does not parse; every caller passes the URL of a fake or
// local port.
ServerConnection connect_to(const std::string& base_url, const std::string& api_key = "key-1") {
    auto connection = parse_server_url(base_url, api_key);
    EXPECT_TRUE(connection.ok());
    return connection.value();
}

// The first field is the number the failure text shows as timeout=; here it always equals the
// request limit in milliseconds, so timeouts_of(300ms, 300ms) yields timeout=300.
RequestTimeouts timeouts_of(milliseconds request, milliseconds body) {
    return {static_cast<uint64_t>(request.count()), request, body};
}

const RequestTimeouts kLong = timeouts_of(milliseconds(30000), milliseconds(30000));
const std::optional<std::string> kJson = std::string("application/json");

// The headers the node set, without the client's own Host and Accept.
Pairs node_headers(const Json& record) {
    // Keeps the recorded raw header pairs in arrival order, so the comparisons below also check
    // the order in which the node wrote them.
    Pairs pairs;
    for (const auto& pair : record["rawHeaders"]) {
        std::string name = pair[0];
        if (name != "Host" && name != "Accept") pairs.emplace_back(name, pair[1]);
    }
    return pairs;
}

TEST(SendServerRequest, FixedHeadersArriveInOrderAndLowerCase) {
    FakeServerSession server;
    server.set_reply("*", "*", {{"status", 200}, {"body", "{}"}});
    auto connection = connect_to(server.base_url(), "k");
    const std::string body = R"({"data":{"collection":"StagedJSONDB"}})";

    // The path has no leading slash yet arrives as /api/v2/cruddb, so a slash is put between the
    // base URL and the path.
    auto post = send_server_request(connection, "POST", "api/v2/cruddb", kJson, body, kLong);
    ASSERT_TRUE(post.ok()) << post.error();
    auto get = send_server_request(connection, "GET", "/api/v2/status", std::nullopt, "", kLong);
    ASSERT_TRUE(get.ok()) << get.error();
    auto empty_key = connect_to(server.base_url(), "");
    ASSERT_TRUE(send_server_request(empty_key, "GET", "x", std::nullopt, "", kLong).ok());

    Json records = server.wait_for_requests(3);
    EXPECT_EQ(records[0]["path"], "/api/v2/cruddb");
    EXPECT_EQ(records[0]["body"], body);
    // The node's headers come in a fixed order, all lower case: content-length, connection: close,
    // x-api-key, content-type only when one is given, then the request-source marker.
    EXPECT_EQ(node_headers(records[0]), (Pairs{{"content-length", std::to_string(body.size())},
                                               {"connection", "close"},
                                               {"x-api-key", "k"},
                                               {"content-type", "application/json"},
                                               {"x-vornu-request-source", "node"}}));
    EXPECT_EQ(records[1]["method"], "GET");
    // A GET with no body still sends content-length 0 and, given no content type, sends no
    // content-type header.
    EXPECT_EQ(node_headers(records[1]), (Pairs{{"content-length", "0"},
                                               {"connection", "close"},
                                               {"x-api-key", "k"},
                                               {"x-vornu-request-source", "node"}}));
    // An empty API key is still sent.
    EXPECT_EQ(test::recorded_header_values(records[2], "x-api-key"), std::vector<std::string>{""});
}

TEST(SendServerRequest, EveryStatusIsAReplyAndRedirectsAreNotFollowed) {
    FakeServerSession server;
    server.set_reply("GET", "/boom", {{"status", 500}, {"body", "bad"}});
    server.set_reply("GET", "/gone", {{"status", 404}, {"body", "none"}});
    // The 302 points at a path that exists, so a followed redirect would turn into a 404 and a
    // fourth recorded request.
    server.set_reply("GET", "/moved", {{"status", 302}, {"headers", {{"Location", "/gone"}}}});
    auto connection = connect_to(server.base_url());
    for (auto [path, status, body] :
         {std::tuple{"/boom", 500, "bad"}, std::tuple{"/gone", 404, "none"},
          std::tuple{"/moved", 302, ""}}) {
        SCOPED_TRACE(path);
        // Statuses 500, 404 and 302 all come back as ok replies carrying status and body rather
        // than as errors.
        auto reply = send_server_request(connection, "GET", path, std::nullopt, "", kLong);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->body, body);
    }
    EXPECT_EQ(server.requests().size(), 3u);  // the redirect was not followed
}

TEST(SendServerRequest, ReplyHeadersAreLowerCaseGroupedAndVisibleAsciiOnly) {
    FakeServerSession server;
    // X-Multi appears twice in different case around another header, while the non-ASCII value of
    // X-Latin and the tab in X-Tab probe which values are kept.
    server.set_reply(
        "GET", "/h",
        {{"headers",
          Json::array({Json::array({"X-Multi", "1"}), Json::array({"X-Vornu-Error-Code", "7"}),
                       Json::array({"x-multi", "2"}), Json::array({"X-Latin", "caf\u00e9"}),
                       Json::array({"X-Tab", "a\tb"})})}});
    auto reply =
        send_server_request(connect_to(server.base_url()), "GET", "/h", std::nullopt, "", kLong);
    ASSERT_TRUE(reply.ok()) << reply.error();
    Pairs ours;
    for (const auto& [name, value] : reply->headers) {
        if (name.starts_with("x-")) ours.emplace_back(name, value);
    }
    // Names are lowered, the second x-multi value joins the first ahead of x-vornu-error-code, the
    // header with a non-ASCII value is dropped, and a tab inside a value is kept.
    EXPECT_EQ(
        ours,
        (Pairs{
            {"x-multi", "1"}, {"x-multi", "2"}, {"x-vornu-error-code", "7"}, {"x-tab", "a\tb"}}));
}

TEST(SendServerRequest, FailuresAreDescribedInOneLine) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/reset", {{"action", "reset"}});
    server.set_reply("GET", "/api/v2/hang", {{"action", "hang"}});
    test::ClosedPort closed;
    const std::string body = R"({"data":{"collection":"SettingsGlobalJSONDB","x":1}})";
    // Retry-like limits of 300000 ms show up unchanged as timeout=300000 in the text.
    const auto retry_like = timeouts_of(milliseconds(300000), milliseconds(300000));

    auto refused = send_server_request(connect_to(closed.base_url()), "POST", "api/v2/cruddb",
                                       kJson, body, retry_like);
    ASSERT_FALSE(refused.ok());
    // Both lengths equal the body's byte size because the body is plain ASCII, where bytes and
    // counted characters agree.
    EXPECT_EQ(refused.error(), "Error: Connection refused, code=ECONNREFUSED, POST " +
                                   closed.base_url() + "/api/v2/cruddb, timeout=300000, " +
                                   "contentLength=" + std::to_string(body.size()) +
                                   ", dataLength=" + std::to_string(body.size()));

    auto reset = send_server_request(connect_to(server.base_url()), "POST", "api/v2/reset", kJson,
                                     body, retry_like);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "Error: Connection reset by peer, code=ECONNRESET, POST " +
                                 server.base_url() + "/api/v2/reset, timeout=300000, " +
                                 "contentLength=" + std::to_string(body.size()) +
                                 ", dataLength=" + std::to_string(body.size()));

    auto timed_out =
        send_server_request(connect_to(server.base_url()), "GET", "/api/v2/hang", std::nullopt, "",
                            timeouts_of(milliseconds(300), milliseconds(300)));
    ASSERT_FALSE(timed_out.ok());
    // Only the tail is fixed, since the message for a timed-out read may vary; this GET with an
    // empty body ends at contentLength=0 with no dataLength.
    const std::string tail =
        ", code=ETIMEDOUT, GET " + server.base_url() + "/api/v2/hang, timeout=300, contentLength=0";
    EXPECT_TRUE(timed_out.error().starts_with("Error: ")) << timed_out.error();
    EXPECT_TRUE(timed_out.error().ends_with(tail)) << timed_out.error();

    // The request time-out also bounds connecting.
    test::UnansweredPort silent;
    auto unanswered =
        send_server_request(connect_to(silent.base_url()), "POST", "api/v2/cruddb", kJson, body,
                            timeouts_of(milliseconds(300), milliseconds(300)));
    ASSERT_FALSE(unanswered.ok());
    EXPECT_TRUE(unanswered.error().ends_with(
        ", code=ETIMEDOUT, POST " + silent.base_url() +
        "/api/v2/cruddb, timeout=300, contentLength=" + std::to_string(body.size()) +
        ", dataLength=" + std::to_string(body.size())))
        << unanswered.error();
}

TEST(SendServerRequest, ApiKeyWithALineBreakIsRefusedBeforeSending) {
    FakeServerSession server;
    server.set_reply("*", "*", {{"status", 200}});
    // Each key holds a CR or LF in a different place, so a line break anywhere in the key must
    // fail the request.
    for (const char* key : {"abc\r\nx-evil: 1", "abc\n", "\rabc"}) {
        auto connection = connect_to(server.base_url(), key);
        auto reply = send_server_request(connection, "POST", "api/v2/cruddb", kJson, "{}", kLong);
        ASSERT_FALSE(reply.ok());
        // The refusal comes from the client itself, so the text has no code= part, yet it still
        // names the request, with kLong's timeout=30000 and the two-byte body's lengths.
        EXPECT_TRUE(reply.error().starts_with("Error: invalid HTTP header value")) << reply.error();
        EXPECT_EQ(reply.error().find("code="), std::string::npos);
        EXPECT_TRUE(reply.error().ends_with(", POST " + server.base_url() +
                                            "/api/v2/cruddb, timeout=30000, contentLength=2, "
                                            "dataLength=2"))
            << reply.error();
    }
    // None of the three requests reached the server.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(SendServerRequest, BodyTimeoutBoundsTheWholeBodyButEachReadOfAnOpenReply) {
    FakeServerSession server;
    Json chunks = Json::array();
    // Gaps of 400 ms under a 1200 ms limit: the whole body (2400 ms) overruns
    // it, each read stays well inside it even on a loaded machine.
    for (int i = 0; i < 6; ++i)
        chunks.push_back({{"data", "abc"}, {"delayMs", 400}});
    server.set_reply("POST", "/slow", {{"action", "chunks"}, {"chunks", chunks}});
    auto connection = connect_to(server.base_url());
    auto limits = timeouts_of(milliseconds(5000), milliseconds(1200));

    // send_server_request reads the whole body under the 1200 ms body limit, so this slow reply
    // fails with ETIMEDOUT.
    auto whole = send_server_request(connection, "POST", "/slow", kJson, "{}", limits);
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(whole.error().find("code=ETIMEDOUT"), std::string::npos) << whole.error();

    // send_request_raw returns once the reply head arrives and applies the body limit to each
    // read, so all six chunks arrive.
    auto open = send_request_raw(connection, "POST", "/slow", kJson, "{}", limits);
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_EQ(open->status, 200);
    auto body = open->body.read_all();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body.value(), "abcabcabcabcabcabc");
}

TEST(DescribeRequestError, JoinsThePresentParts) {
    // Each case starts from this base and changes only what its lambda sets; with no name set the
    // text starts with Error, and the lower-case method is printed in upper case.
    RequestError base;
    base.message = "boom";
    base.method = "post";
    base.url = "http://h/x";
    base.headers = {{"Content-Length", "10"}};
    base.timeout = 30000;

    struct Case {
        const char* name;
        void (*change)(RequestError&);
        const char* text;
    };
    // dataLength counts the data in UTF-16 code units: the five bytes of the accented word make 4,
    // the four-byte emoji makes 2, and data that is present but empty still prints dataLength=0.
    const Case cases[] = {
        {"minimal", [](RequestError&) {},
         "Error: boom, POST http://h/x, timeout=30000, contentLength=10"},
        {"name, code and status",
         [](RequestError& e) {
             e.name = "AxiosError";
             e.code = "ECONNRESET";
             e.status = 502;
         },
         "AxiosError: boom, code=ECONNRESET, status=502, POST http://h/x, timeout=30000, "
         "contentLength=10"},
        {"empty code, zero status and time-out",
         [](RequestError& e) {
             // An empty code, a zero status and a zero time-out are each left out of the text
             // rather than printed as empty or 0.
             e.code = "";
             e.status = 0;
             e.timeout = 0;
         },
         "Error: boom, POST http://h/x, contentLength=10"},
        {"no content length",
         [](RequestError& e) {
             // The content length is looked up whatever the header name's case, and an empty value
             // leaves contentLength out.
             e.headers = {{"x-other", "1"}, {"content-length", ""}};
         },
         "Error: boom, POST http://h/x, timeout=30000"},
        {"empty request line trimmed",
         [](RequestError& e) {
             // With method, URL and headers all empty, the request part and contentLength are
             // dropped, leaving no stray comma.
             e.method = "";
             e.url = "";
             e.headers.clear();
         },
         "Error: boom, timeout=30000"},
        {"accented data", [](RequestError& e) { e.data = "caf\xc3\xa9"; },
         "Error: boom, POST http://h/x, timeout=30000, contentLength=10, dataLength=4"},
        {"emoji data", [](RequestError& e) { e.data = "\xf0\x9f\x98\x80"; },
         "Error: boom, POST http://h/x, timeout=30000, contentLength=10, dataLength=2"},
        {"empty data", [](RequestError& e) { e.data = ""; },
         "Error: boom, POST http://h/x, timeout=30000, contentLength=10, dataLength=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying base keeps each case free of the changes made by earlier ones.
        RequestError error = base;
        c.change(error);
        EXPECT_EQ(describe_request_error(error), c.text);
    }
}

TEST(MapRequestError, DataLengthOnlyForValidUtf8Bodies) {
    auto connection = connect_to("http://10.0.0.5:8266");
    // Refused connections are described by the kind's own message and code, not by the HttpError's
    // text.
    HttpError refused{HttpErrorKind::ConnectionRefused, "Couldn't connect", 111};
    // The body is 10 bytes but 9 UTF-16 units, since the two-byte accented letter counts once, and
    // the URL is joined as base, slash, path.
    EXPECT_EQ(map_request_error(connection, "POST", "api/v2/cruddb", 300000, "{\"e\":\"\xc3\xa9\"}",
                                refused),
              "Error: Connection refused, code=ECONNREFUSED, POST "
              "http://10.0.0.5:8266/api/v2/cruddb, timeout=300000, contentLength=10, dataLength=9");
    // Bytes that are not valid UTF-8 still give contentLength=2 but no dataLength at all.
    EXPECT_EQ(map_request_error(connection, "POST", "x", 1, "\xff\xfe", refused),
              "Error: Connection refused, code=ECONNREFUSED, POST http://10.0.0.5:8266/x, "
              "timeout=1, contentLength=2");
    // An Other kind keeps its message and has no code; a zero timeout and an empty body leave just
    // contentLength=0.
    HttpError tls{HttpErrorKind::Other, "SSL certificate problem"};
    EXPECT_EQ(map_request_error(connection, "GET", "/s", 0, "", tls),
              "Error: SSL certificate problem, GET http://10.0.0.5:8266/s, contentLength=0");
}

TEST(HttpErrorText, StatusFailuresAreHttpAndTheStatus) {
    // An ErrorStatus failure ignores its message and reports only the HTTP status, while other
    // kinds keep their message.
    EXPECT_EQ(http_error_text({HttpErrorKind::ErrorStatus, "whatever", 0, 404}), "HTTP 404");
    EXPECT_EQ(http_error_text({HttpErrorKind::TimedOut, "Operation timed out"}),
              "Operation timed out");
}

}  // namespace
}  // namespace vornu
