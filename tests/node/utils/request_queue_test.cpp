/*
 * Tests the request queue, which sends JSON posts to the server in order on one background
 * processor thread. Each enqueue returns a future for its reply. An enqueue that finds the queue
 * idle asks the thread starter to launch the processor, and while the processor runs, later
 * enqueues only add entries. Waiting entries are bounded by count and by serialized bytes. On
 * overflow the oldest waiting entry is dropped, its future fails and a warning is logged. The
 * processor logs the total dropped since start when a run ends. The fake server's stall and
 * recover let a test fill the queue while the processor is held on its first post.
 */
#include "node/utils/request_queue.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/utils/json_posts.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;
using test::LogCapture;

// The path has no leading slash; the recorded request path shows that one is added when the post
// is sent.
constexpr const char* kReportPath = "api/v2/log-job-report";

// Builds a connection to the fake server with the key "key" and sends its log lines to the
// capture, so tests can count warnings.
ServerConnection connection_to(const FakeServerSession& server, const LogCapture& log) {
    auto connection = parse_server_url(server.base_url(), "key");
    EXPECT_TRUE(connection.ok());
    connection->logger = log.logger();
    return *connection;
}

// The index i identifies each post on the server side. The padding of x characters lets a test set
// an entry's serialized size.
Json part(int i, size_t padding = 0) {
    return Json{{"i", i}, {"pad", std::string(padding, 'x')}};
}

// The "i" of every recorded post, in arrival order.
std::vector<int> posted_order(const Json& records) {
    std::vector<int> order;
    for (const auto& record : records) {
        // The queue posts each part under data, so the index is read from data.i.
        order.push_back(Json::parse(record["body"].get<std::string>())["data"]["i"].get<int>());
    }
    return order;
}

void wait_until_idle(const RequestQueue& queue) {
    // Idle means there are no waiting entries and no processor run in progress.
    const bool drained = test::poll_until([&] {
        const auto state = queue.state();
        return state.entries == 0 && !state.processing;
    });
    if (!drained) FAIL() << "the queue did not drain";
}

// The processor's closing lines come after it has marked the queue idle.
size_t wait_for_line(const LogCapture& log, const std::string& line, size_t count) {
    // Returns the count reached even if polling gives up, so the caller's comparison shows the
    // actual number.
    test::poll_until([&] { return log.count(line) >= count; });
    return log.count(line);
}

// Counts processor starts and records which threads posted.
struct WatchedQueue {
    std::atomic<int> starts{0};
    std::mutex lock;
    std::set<std::thread::id> posting_threads;
    // The poster records the calling thread before doing the normal post, so a test can tell which
    // threads sent requests.
    RequestQueue queue{[this](const ServerConnection& c, std::string_view path, const Json& body) {
                           {
                               std::lock_guard guard(lock);
                               posting_threads.insert(std::this_thread::get_id());
                           }
                           return post_json_parse(c, path, body, true);
                       },
                       [this](std::function<void()> body) {
                           ++starts;
                           return RequestQueue::default_thread_starter()(std::move(body));
                       }};
};

TEST(RequestQueue, PostsInOrderOnOneBackgroundThread) {
    FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}, {"body", {{"ok", true}}}});
    server.stall();  // all 30 queue up behind the first before any is answered
    LogCapture log;
    WatchedQueue watched;
    std::vector<std::future<QueuedReply>> replies;
    for (int i = 0; i < 30; ++i) {
        replies.push_back(
            watched.queue.enqueue_server_request(connection_to(server, log), kReportPath, part(i)));
    }
    server.recover();
    for (auto& reply : replies) {
        QueuedReply value = reply.get();
        ASSERT_TRUE(value.ok()) << value.error();
        EXPECT_EQ(*value, Json({{"ok", true}}));
    }
    wait_until_idle(watched.queue);
    std::vector<int> expected(30);
    for (int i = 0; i < 30; ++i)
        expected[i] = i;
    Json records = server.requests();
    EXPECT_EQ(posted_order(records), expected);
    EXPECT_EQ(records[0]["path"], "/api/v2/log-job-report");
    // Every post came from one thread, and that thread is not the test thread that enqueued them.
    EXPECT_EQ(watched.posting_threads.size(), 1u);
    EXPECT_EQ(watched.posting_threads.count(std::this_thread::get_id()), 0u);
    // Enqueues while the thread ran started none.
    EXPECT_EQ(watched.starts.load(), 1);

    // On an idle queue one enqueue starts exactly one thread.
    const int before = watched.starts.load();
    auto last =
        watched.queue.enqueue_server_request(connection_to(server, log), kReportPath, part(30));
    EXPECT_TRUE(last.get().ok());
    wait_until_idle(watched.queue);
    EXPECT_EQ(watched.starts.load(), before + 1);
    // With nothing dropped, no total line with a count of zero is logged.
    EXPECT_EQ(log.count("WARN Total dropped requests due to queue overflow: 0"), 0u);
}

TEST(RequestQueue, StalledServerDropsTheOldestWaitingAndDrainsInOrderOnRecovery) {
    FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}});
    server.stall();
    LogCapture log;
    RequestQueue queue;
    const ServerConnection connection = connection_to(server, log);

    auto stuck = queue.enqueue_server_request(connection, kReportPath, part(0));
    // Waiting for the first request ensures part 0 has left the queue, so all 1001 entries that
    // follow count against the limit.
    server.wait_for_requests(1);  // the processor holds part 0 now
    std::vector<std::future<QueuedReply>> replies;
    for (int i = 1; i <= 1001; ++i) {
        replies.push_back(queue.enqueue_server_request(connection, kReportPath, part(i)));
    }
    RequestQueueState state = queue.state();
    // 1001 waiting entries against a limit of 1000 drop exactly one: part 1, the oldest waiting.
    EXPECT_EQ(state.entries, REQUEST_QUEUE_LIMIT);
    EXPECT_EQ(state.droppedTotal, 1u);
    EXPECT_TRUE(state.processing);
    EXPECT_EQ(log.count("WARN Queue full (1000), dropping oldest request to api/v2/log-job-report"),
              1u);
    // The dropped entry's future is ready before the server recovers, and it carries the overflow
    // error.
    ASSERT_EQ(replies[0].wait_for(0s), std::future_status::ready);
    QueuedReply dropped = replies[0].get();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "Request dropped due to queue overflow");

    server.recover();
    EXPECT_TRUE(stuck.get().ok());
    for (size_t i = 1; i < replies.size(); ++i)
        ASSERT_TRUE(replies[i].get().ok());
    wait_until_idle(queue);
    std::vector<int> expected = {0};
    for (int i = 2; i <= 1001; ++i)
        expected.push_back(i);
    // Part 1 never reaches the server; every other part keeps its enqueue order.
    EXPECT_EQ(posted_order(server.wait_for_requests(1001)), expected);
    EXPECT_EQ(wait_for_line(log, "WARN Total dropped requests due to queue overflow: 1", 1), 1u);

    // A later run reports the total since start again.
    EXPECT_TRUE(queue.enqueue_server_request(connection, kReportPath, part(2000)).get().ok());
    wait_until_idle(queue);
    EXPECT_EQ(wait_for_line(log, "WARN Total dropped requests due to queue overflow: 1", 2), 2u);
}

TEST(RequestQueue, ByteBoundDropsTheOldestAndNamesTheCountThenQueued) {
    FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}});
    server.stall();
    LogCapture log;
    // entry_bytes is the compact size of one padded part. The single-digit indices used below give
    // every part with 300 padding this same size, e.
    const uint64_t entry_bytes = json_dump_compact(part(1, 300)).size();
    RequestQueue queue(RequestQueue::default_poster(), RequestQueue::default_thread_starter(),
                       3 * entry_bytes);
    const ServerConnection connection = connection_to(server, log);

    // Part 0 is taken by the processor and no longer counts toward the bound.
    auto stuck = queue.enqueue_server_request(connection, kReportPath, part(0, 300));
    server.wait_for_requests(1);
    std::vector<std::future<QueuedReply>> replies;
    for (int i = 1; i <= 3; ++i) {
        replies.push_back(queue.enqueue_server_request(connection, kReportPath, part(i, 300)));
    }
    // Parts 1 to 3 fill the bound exactly, and nothing is dropped.
    EXPECT_EQ(queue.state().bytes, 3 * entry_bytes);
    EXPECT_EQ(queue.state().droppedTotal, 0u);

    // One more of the same size pushes out one; one of twice the size, two.
    replies.push_back(queue.enqueue_server_request(connection, kReportPath, part(4, 300)));
    // Trace: part 4 evicts part 1 while 3 wait. Part 5's padding of 300 + e makes its dump 2e. It
    // evicts part 2 while 3 wait, then part 3 while 2 wait, leaving parts 4 and 5 at 3e. The
    // number in each log line is the count waiting when that drop happens.
    replies.push_back(
        queue.enqueue_server_request(connection, kReportPath, part(5, 300 + entry_bytes)));
    RequestQueueState state = queue.state();
    EXPECT_EQ(state.droppedTotal, 3u);
    EXPECT_EQ(state.entries, 2u);
    EXPECT_LE(state.bytes, 3 * entry_bytes);
    EXPECT_EQ(log.count("WARN Queue full (3), dropping oldest request to api/v2/log-job-report"),
              2u);
    EXPECT_EQ(log.count("WARN Queue full (2), dropping oldest request to api/v2/log-job-report"),
              1u);
    // replies 0 to 2 belong to parts 1 to 3, and all three were evicted.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(replies[i].get().ok()) << i;

    server.recover();
    EXPECT_TRUE(stuck.get().ok());
    EXPECT_TRUE(replies[3].get().ok());
    EXPECT_TRUE(replies[4].get().ok());
    wait_until_idle(queue);
    EXPECT_EQ(posted_order(server.wait_for_requests(3)), (std::vector<int>{0, 4, 5}));
    EXPECT_EQ(wait_for_line(log, "WARN Total dropped requests due to queue overflow: 3", 1), 1u);
}

TEST(RequestQueue, ThreadThatCannotStartLeavesTheQueueIdleForTheNextEnqueue) {
    FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}});
    LogCapture log;
    std::atomic<int> calls{0};
    // The first launch fails as if thread creation were refused; later launches go through the
    // default starter.
    RequestQueue queue(RequestQueue::default_poster(), [&](std::function<void()> body) -> Status {
        if (calls++ == 0) return make_error("Resource temporarily unavailable");
        return RequestQueue::default_thread_starter()(std::move(body));
    });
    const ServerConnection connection = connection_to(server, log);

    auto first = queue.enqueue_server_request(connection, kReportPath, part(1));
    RequestQueueState state = queue.state();
    EXPECT_EQ(state.entries, 1u);
    // The failed start leaves the entry queued and the queue not processing, so a later enqueue
    // can start a processor.
    EXPECT_FALSE(state.processing);
    EXPECT_EQ(log.count("ERROR Unable to spawn thread request_queue.processor: "
                        "Resource temporarily unavailable"),
              1u);

    // This enqueue finds the queue idle and starts the processor, and both entries go out in
    // order.
    auto second = queue.enqueue_server_request(connection, kReportPath, part(2));
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    wait_until_idle(queue);
    EXPECT_EQ(posted_order(server.requests()), (std::vector<int>{1, 2}));
}

// A job report queued by an item that is being stopped still insists until
// the server takes it: the stop is for the item's own requests.
TEST(RequestQueue, AnEntryInsistsWhateverStopItsCallerHas) {
    FakeServerSession server;
    server.queue_replies("POST", "/api/v2/log-job-report", {{{"status", 500}}});
    server.set_reply("POST", "*", {{"status", 200}, {"body", {{"ok", true}}}});
    LogCapture log;
    RequestQueue queue{[](const ServerConnection& c, std::string_view path, const Json& body) {
        // The callback takes a duration in milliseconds and returns at once, so the retry after
        // the 500 does not wait.
        return post_json_parse(c, path, body, true, [](std::chrono::milliseconds) {});
    }};
    ServerConnection connection = connection_to(server, log);
    // The connection asks to stop retrying, yet the entry is retried after the 500 and succeeds on
    // the second request.
    connection.stop_retrying = [] { return true; };
    const QueuedReply reply = queue.enqueue_server_request(connection, kReportPath, part(1)).get();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, (Json{{"ok", true}}));
    EXPECT_EQ(server.requests().size(), 2u);
    wait_until_idle(queue);
}

TEST(RequestQueue, ProcessWideQueueServesTheFreeFunction) {
    FakeServerSession server;
    server.set_reply("POST", "*", {{"status", 200}, {"body", "plain text"}});
    LogCapture log;
    // The free function posts through the process-wide queue that REQUEST_QUEUE returns.
    auto reply = enqueue_server_request(connection_to(server, log), kReportPath, part(7));
    QueuedReply value = reply.get();
    ASSERT_TRUE(value.ok());
    // A reply body that is not JSON comes back as a JSON string holding the raw text.
    EXPECT_EQ(*value, Json("plain text"));
    wait_until_idle(REQUEST_QUEUE());
}

}  // namespace
}  // namespace vornu
