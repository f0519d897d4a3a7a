/*
 * Exercises the HTTP client against FakeServerSession, a local server whose reply for each method
 * and path is set as JSON and which records each request. http_fetch sends a whole request and
 * reads the whole reply. http_open returns a reply whose body is read piece by piece. Both report
 * failures as an HttpError with a kind, a message and, where the system gave one, an OS error
 * number. The tests cover header handling, checks made before connecting, limits on time, speed
 * and body size, streamed uploads, stop requests, and the node's real requests through a proxy.
 */
#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/multipart_upload.h"
#include "core/sha256.h"
#include "node/utils/json_posts.h"
#include "node/workers/item_files/download_file_from_server.h"
#include "tests/support/closed_port.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/socketio_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unanswered_port.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using test::FakeServerSession;

// The server records headers as [name, value] pairs in the order they arrived, keeping their case
// and any repeats.
std::vector<std::pair<std::string, std::string>> header_pairs(const Json& record) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : record["rawHeaders"])
        pairs.emplace_back(pair[0], pair[1]);
    return pairs;
}

TEST(HttpClient, SendsHeadersInOrderAndCaseAndReturnsTheReplyHeadersAsReceived) {
    FakeServerSession server;
    // The reply repeats X-B and mixes case, to check that order, case and duplicates reach the
    // caller unchanged.
    server.set_reply("POST", "/in",
                     {{"status", 201},
                      {"headers", Json::array({Json::array({"X-B", "2"}), Json::array({"x-a", "1"}),
                                               Json::array({"X-B", "3"})})},
                      {"body", "done"}});
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/in?q=1";
    // These headers are out of alphabetical order, and one has an empty value that must still be
    // sent.
    request.headers = {{"z-last", "1"}, {"A-First", "2"}, {"empty-one", ""}};
    request.body = "payload";
    auto reply = http_fetch(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "done");
    std::vector<HttpHeader> expected = {{"X-B", "2"}, {"x-a", "1"}, {"X-B", "3"}};
    // The comparison takes the first three reply headers, the ones set above.
    std::vector<HttpHeader> ours(reply->headers.begin(), reply->headers.begin() + 3);
    EXPECT_EQ(ours, expected);

    Json record = server.wait_for_requests(1)[0];
    // The query string reaches the server as part of the path.
    EXPECT_EQ(record["path"], "/in?q=1");
    EXPECT_EQ(record["body"], "payload");
    auto sent = header_pairs(record);
    // libcurl's Host and Accept come first, then ours in order; it adds no
    // Content-Type or Expect of its own.
    std::vector<std::pair<std::string, std::string>> after_defaults;
    for (const auto& [name, value] : sent) {
        // Content-Length is dropped from the comparison as well, because the client adds it for
        // the body.
        if (name != "Host" && name != "Accept" && name != "Content-Length") {
            after_defaults.emplace_back(name, value);
        }
    }
    EXPECT_EQ(after_defaults, (std::vector<std::pair<std::string, std::string>>{
                                  {"z-last", "1"}, {"A-First", "2"}, {"empty-one", ""}}));
}

TEST(HttpClient, RefusesLineBreaksAndBadNamesBeforeSendingAnything) {
    FakeServerSession server;
    server.set_reply("*", "*", {{"status", 200}});
    // A CR or LF in a value, a name with a space, an empty name or a name with ":" each fail. One
    // bad header among good ones refuses the whole request.
    const std::vector<HttpHeader> bad_headers[] = {
        {{"x-api-key", "abc\r\nx-evil: 1"}},
        {{"x-api-key", "abc\ndef"}},
        {{"x-api-key", "abc\rdef"}},
        {{"bad name", "1"}},
        {{"", "1"}},
        {{"x-ok", "1"}, {"bad:name", "2"}},
    };
    for (const auto& headers : bad_headers) {
        HttpRequest request;
        request.url = server.base_url() + "/x";
        request.headers = headers;
        auto reply = http_fetch(request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest) << reply.error().message;
    }
    HttpRequest bad_url;
    bad_url.url = server.base_url() + "/x\r\nInjected: 1";
    // A line break in the URL is refused as well.
    EXPECT_EQ(http_fetch(bad_url).error().kind, HttpErrorKind::InvalidRequest);
    HttpRequest bad_scheme;
    bad_scheme.url = "file:///etc/passwd";
    // A file: URL is refused too.
    EXPECT_EQ(http_fetch(bad_scheme).error().kind, HttpErrorKind::InvalidRequest);

    // The server never saw a request.
    EXPECT_EQ(server.requests().size(), 0u);
}

// One transport failure: the name that becomes the path, the server's scripted reply, the limits
// to use and the expected error kind.
struct FailureCase {
    const char* name;
    Json reply;
    HttpLimits limits;
    HttpErrorKind kind;
};

TEST(HttpClient, TransportFailuresHaveTheirKinds) {
    FakeServerSession server;
    HttpLimits quick_head;
    quick_head.head = milliseconds(300);
    HttpLimits quick_total;
    quick_total.total = milliseconds(300);
    // "hang" never answers, so the 300 ms head limit ends it. "slow head" answers after 2 s, past
    // the 300 ms total limit. A Content-Length above the bytes sent, or a close right after the
    // head, is a short body. A close with no reply at all gets the generic kind.
    const FailureCase cases[] = {
        {"reset", {{"action", "reset"}}, {}, HttpErrorKind::ConnectionReset},
        {"hang", {{"action", "hang"}}, quick_head, HttpErrorKind::TimedOut},
        {"slow head", {{"delayMs", 2000}}, quick_total, HttpErrorKind::TimedOut},
        {"short body",
         {{"action", "short-body"}, {"body", "0123456789"}, {"contentLength", 20}},
         {},
         HttpErrorKind::ShortBody},
        {"head only",
         {{"action", "close-after-head"}, {"contentLength", 5}},
         {},
         HttpErrorKind::ShortBody},
        {"no reply", {{"action", "close"}}, {}, HttpErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name;
        // Spaces in a case name become dashes so the name can serve as the URL path: "slow head"
        // becomes /slow-head.
        for (char& ch : path)
            ch = ch == ' ' ? '-' : ch;
        server.set_reply("GET", path, c.reply);
        HttpRequest request;
        request.url = server.base_url() + path;
        request.limits = c.limits;
        auto reply = http_fetch(request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind) << reply.error().message;
        EXPECT_FALSE(reply.error().message.empty());
    }

    // Nothing listens on ClosedPort, so the connection is refused and ECONNREFUSED is kept as the
    // OS error.
    test::ClosedPort closed;
    HttpRequest refused;
    refused.url = closed.base_url() + "/x";
    auto reply = http_fetch(refused);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::ConnectionRefused);
    EXPECT_EQ(reply.error().os_error, ECONNREFUSED);
}

TEST(HttpClient, ConnectLimitEndsAConnectionTheServerNeverTakes) {
    // Without the limit libcurl would wait its own 300 s.
    test::UnansweredPort silent;
    HttpRequest request;
    request.url = silent.base_url() + "/x";
    request.limits.connect = milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto reply = http_fetch(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::TimedOut) << reply.error().message;
    // The bound only shows that the 300 ms limit applied instead of libcurl's own wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, StatusesAreRepliesUnlessTheRequestTreatsErrorsAsFailures) {
    FakeServerSession server;
    server.set_reply("GET", "/missing", {{"status", 404}, {"body", "nope"}});
    server.set_reply("GET", "/moved",
                     {{"status", 302}, {"headers", {{"Location", "/missing"}}}, {"body", ""}});
    server.set_reply("GET", "/ok", {{"status", 200}, {"body", "fine"}});

    HttpRequest request;
    request.url = server.base_url() + "/missing";
    auto plain = http_fetch(request);
    // By default a 404 is a reply like any other, with its body.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 404);
    EXPECT_EQ(plain->body, "nope");

    request.url = server.base_url() + "/moved";
    auto moved = http_fetch(request);
    ASSERT_TRUE(moved);
    // Redirects are not followed by default, so the 302 itself comes back.
    EXPECT_EQ(moved->status, 302);

    request.fail_on_error_status = true;
    request.follow_redirects = true;
    // Following the redirect leads to /missing. With fail_on_error_status set, its 404 becomes an
    // ErrorStatus failure that carries the status.
    auto followed = http_fetch(request);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().kind, HttpErrorKind::ErrorStatus);
    EXPECT_EQ(followed.error().status, 404);

    request.url = server.base_url() + "/ok";
    // With the same flags, a 200 still comes through with its body.
    auto ok = http_fetch(request);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "fine");
}

TEST(HttpClient, StreamsALargeBodyInPiecesWithoutLosingBytes) {
    FakeServerSession server;
    std::string big;
    // About 3 MiB of comma-separated counters, so a lost or repeated piece changes the content and
    // not just the size.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
        big += std::to_string(i) + ",";
    server.set_reply("GET", "/big", {{"body", big}});
    HttpRequest request;
    request.url = server.base_url() + "/big";
    auto opened = http_open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    std::string received;
    char piece[1000];
    // read returns the number of bytes it put in the buffer, up to 1000 here, and 0 at the end of
    // the body.
    for (;;) {
        auto n = opened->read(piece, sizeof piece);
        ASSERT_TRUE(n) << n.error().message;
        if (n.value() == 0) break;
        received.append(piece, n.value());
    }
    EXPECT_EQ(received.size(), big.size());
    // The comparison sits inside EXPECT_TRUE so a failure does not print two 3 MiB strings.
    EXPECT_TRUE(received == big);
}

// A body read whole into memory stops at the request's cap, whether the
// server announces its length or not; the same body read piece by piece (a
// download to disk) is not bounded.
TEST(HttpClient, BodyReadWholeStopsAtItsCap) {
    constexpr size_t kCap = 64 * 1024;
    const std::string at_cap(kCap, 'a');
    FakeServerSession server;
    server.set_reply("GET", "/at-cap", {{"body", at_cap}});
    server.set_reply("GET", "/announced", {{"body", at_cap + "b"}});
    server.set_reply("GET", "/unannounced",
                     {{"action", "chunks"}, {"chunks", {{{"data", at_cap}}, {{"data", "b"}}}}});
    struct Case {
        const char* path;
        const char* error_part;  // null: the whole body arrives
    };
    // A body of exactly the cap passes, so the cap is inclusive, and one byte more fails. When the
    // length was announced, the message quotes both numbers: 65537 over 65536.
    const Case cases[] = {
        {"/at-cap", nullptr},
        {"/announced", "Reply body too large: 65537 bytes announced, over 65536 bytes"},
        {"/unannounced", "Reply body too large: over 65536 bytes"},
    };
    HttpRequest request;
    request.max_body_bytes = kCap;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        request.url = server.base_url() + c.path;
        auto reply = http_fetch(request);
        if (!c.error_part) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_TRUE(reply->body == at_cap);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::BodyTooLarge);
        // rfind at position 0 is a starts-with check, since the message may go on after the quoted
        // part.
        EXPECT_EQ(reply.error().message.rfind(c.error_part, 0), 0u) << reply.error().message;

        // The same request through http_open reads all 65537 bytes; max_body_bytes does not bound
        // a piece-by-piece read.
        auto opened = http_open(request);
        ASSERT_TRUE(opened) << opened.error().message;
        std::string pieces;
        char piece[4096];
        for (;;) {
            auto n = opened->read(piece, sizeof piece);
            ASSERT_TRUE(n) << n.error().message;
            if (n.value() == 0) break;
            pieces.append(piece, n.value());
        }
        EXPECT_EQ(pieces.size(), kCap + 1);
    }
}

TEST(HttpClient, IdleLimitFailsAReadThatWaitsTooLong) {
    FakeServerSession server;
    // The server sends one chunk, then stops sending without closing.
    server.set_reply(
        "GET", "/stall",
        {{"action", "chunks"}, {"chunks", {{{"data", "first"}}}}, {"hangAfterChunks", true}});
    HttpRequest request;
    request.url = server.base_url() + "/stall";
    request.limits.idle = milliseconds(400);
    auto opened = http_open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    // read_all waits past the 400 ms idle limit for the rest of the body and fails as timed out.
    auto body = opened->read_all();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpErrorKind::TimedOut);
    // The failure is final.
    char c;
    EXPECT_FALSE(opened->read(&c, 1));
}

TEST(HttpClient, LowSpeedAbortCountsOnlyOnceTheReplyHeadIsIn) {
    FakeServerSession server;
    Json trickle = Json::array();
    // Forty chunks of 10 bytes, each 100 ms apart, come to about 100 bytes a second, far under the
    // floor and for much longer than 600 ms.
    for (int i = 0; i < 40; ++i)
        trickle.push_back({{"data", "0123456789"}, {"delayMs", 100}});
    server.set_reply("GET", "/trickle", {{"action", "chunks"}, {"chunks", trickle}});
    // A slow start (the head after 1.2 s) then a quick body is fine.
    server.set_reply("GET", "/late", {{"delayMs", 1200}, {"body", std::string(5000, 'x')}});

    HttpRequest request;
    // Staying under 1000 bytes a second for 600 ms in a row counts as too slow.
    request.limits.low_speed_bytes_per_s = 1000;
    request.limits.low_speed_time = milliseconds(600);

    request.url = server.base_url() + "/trickle";
    auto slow = http_fetch(request);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpErrorKind::TimedOut);
    EXPECT_NE(slow.error().message.find("too slow"), std::string::npos) << slow.error().message;

    request.url = server.base_url() + "/late";
    // The head takes 1200 ms, twice the low-speed time, yet the request passes because the slow
    // span is counted only after the head.
    auto late = http_fetch(request);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(late->body.size(), 5000u);
}

TEST(HttpClient, StreamedRequestBodyIsSentChunkedAndItsReadFailureEndsTheRequest) {
    FakeServerSession server;
    server.set_reply("POST", "/up", {{"status", 200}, {"body", "ok"}});
    const std::string body = "first," + std::string(300000, 'x') + ",last";
    size_t offset = 0;
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/up";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    // Hands out at most 1000 bytes per call from body, then 0 once offset reaches the end, which
    // ends the upload.
    request.body_reader = [&](char* buffer, size_t size) -> HttpResult<size_t> {
        const size_t n = std::min<size_t>({size, 1000, body.size() - offset});
        std::copy_n(body.data() + offset, n, buffer);
        offset += n;
        return n;
    };
    auto reply = http_fetch(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
    Json record = server.requests().at(0);
    EXPECT_TRUE(record["body"] == body);
    // With no length known in advance, the body goes out chunked and without a Content-Length.
    EXPECT_EQ(test::recorded_header_values(record, "transfer-encoding"),
              std::vector<std::string>{"chunked"});
    EXPECT_TRUE(test::recorded_header_values(record, "content-length").empty());

    // This reader fails at once, and its message and errno come back unchanged as the request's
    // error.
    request.body_reader = [](char*, size_t) -> HttpResult<size_t> {
        return HttpError{HttpErrorKind::Other, "Input/output error", EIO};
    };
    auto failed = http_fetch(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Input/output error");
    EXPECT_EQ(failed.error().os_error, EIO);
}

// A stop request ends a request that waits on the network within a moment,
// whether it waits for the reply head or for more of the body.
TEST(HttpClient, AStopRequestEndsTheWaitForTheHeadOrTheBodyWithinAMoment) {
    struct Case {
        const char* name;
        Json reply;
    };
    const Case cases[] = {
        {"no reply head", {{"action", "hang"}}},
        {"a body that stops coming",
         {{"action", "chunks"},
          {"headers", {{"Content-Length", "100"}}},
          {"chunks", Json::array({{{"data", "0123456789"}}})},
          {"hangAfterChunks", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServerSession server;
        server.set_reply("GET", "/slow", c.reply);
        // Both values are shared between this thread, where the request runs, and the stopper
        // thread.
        std::atomic<bool> stop = false;
        std::atomic<int64_t> stopped_at = 0;
        HttpRequest request;
        request.url = server.base_url() + "/slow";
        request.stop = [&stop] { return stop.load(); };
        // Waits until the server has the request, so the stop lands while the client is waiting on
        // the network, then sets stop 200 ms later.
        std::thread stopper([&] {
            (void)server.wait_for_requests(1);
            std::this_thread::sleep_for(milliseconds(200));
            stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
            stop = true;
        });
        auto reply = http_fetch(request);
        // Only the time from setting stop to the return is bounded, not the whole request.
        const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
        stopper.join();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Stopped) << reply.error().message;
        // The stop is asked every 100 ms; two seconds is a wide margin for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::duration(returned - stopped_at.load()),
                  std::chrono::seconds(2));
    }
}

// Through a site's proxy (http_proxy, https_proxy) an https request goes
// through a CONNECT tunnel, and the proxy's own "200 Connection established"
// head is not the server's reply head; an http request is passed on by the
// proxy. Every kind of request the node sends gets the server's reply.
TEST(HttpClient, ThroughAConnectProxyEveryRequestKindGetsTheServersReplyNotTheProxysHead) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        test::EnvGuard env;
        test::TempDir dir;
        FakeServerSession server;
        // The server opens a proxy and, for https, a TLS listener, on ports it picks and returns.
        const int proxy_port = server.control("POST", "proxy", Json::object())["port"].get<int>();
        std::string base = server.base_url();
        if (tls) {
            const int tls_port = server.control("POST", "tls", Json::object())["port"].get<int>();
            base = "https://localhost:" + std::to_string(tls_port);
        }
        const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
        // This leaves only the lower-case proxy variables in force, with no no_proxy that could
        // exempt the local server.
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
            env.unset(name);
        env.set("http_proxy", proxy);
        env.set("https_proxy", proxy);
        // SSL_CERT_FILE makes the client trust the test CA in the https case.
        env.set("SSL_CERT_FILE", test::SocketIoPeer::ca_file());
        env.set("vornuConfig", "{}");
        // Any other POST path gets 200 and an empty object.
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        server.set_reply("POST", "/api/v2/ping", {{"status", 200}, {"body", "pong"}});
        const std::string content(300 * 1024, 'd');
        server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"body", content}});
        server.receive_uploads("/api/v2/file/upload");
        server.set_reply("POST", "/api/v2/file/upload", {{"status", 200}, {"body", "ok"}});
        // The calls below are the node's three request kinds: a JSON post, a file download and a
        // multipart upload.
        const ServerConnection connection = *parse_server_url(base, "key");

        auto posted = post_json_once(connection, "/api/v2/ping", {{"a", 1}}, milliseconds(20000));
        ASSERT_TRUE(posted) << posted.error();
        EXPECT_EQ(posted->status, 200);
        EXPECT_EQ(posted->body, "pong");

        const std::string working = dir.str() + "/a.mkv";
        const Json job = {{"jobId", "j1"}};
        const Status downloaded = download_file_from_server({.connection = connection,
                                                             .localPath = working,
                                                             .serverPath = "/lib/a.mkv",
                                                             .nodeID = "n1",
                                                             .workerId = "w1",
                                                             .job = job,
                                                             .progressSink = {}});
        ASSERT_TRUE(downloaded) << downloaded.error();
        EXPECT_EQ(std::filesystem::file_size(working), content.size());

        UploadFileRequest upload;
        upload.filePath = "/lib/a.mkv";
        upload.localPath = working;
        upload.fileSize = content.size();
        upload.url = base + "/api/v2/file/upload";
        upload.attempts = 1;
        const Status uploaded = upload_file_multipart(upload, std::nullopt);
        ASSERT_TRUE(uploaded) << uploaded.error();
        Json sent;
        for (const Json& record : server.requests())
            if (record["path"] == "/api/v2/file/upload") sent = record["upload"];
        ASSERT_TRUE(sent.is_object());
        // The server's record of the upload holds the SHA-256 it received, which must match the
        // downloaded file.
        EXPECT_EQ(sent["files"][0]["sha256"], *sha256_file_hex(working));

        // Each went through the proxy, in a tunnel for https.
        test::wait_until_job_reports_sent();
        // The proxy keeps one record per request it carried: a CONNECT tunnel for https, a
        // forwarded request for http.
        const Json served = server.control("GET", "proxy/records");
        // There must be at least three: the post, the download and the upload.
        ASSERT_GE(served.size(), 3u);
        for (const Json& record : served)
            EXPECT_EQ(record["kind"], tls ? "connect" : "forward") << record.dump();
    }
}

}  // namespace
}  // namespace vornu
