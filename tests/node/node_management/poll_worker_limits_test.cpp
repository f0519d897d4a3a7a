/*
 * Checks how a worker-limits reply is applied to the shared node run state, and how the poll that
 * fetches it behaves. apply_worker_limits_reply takes an HTTP status, a body, a run state and the
 * connection generation the request was sent under. It rewrites limits, queue lengths, process
 * priority and the heartbeat interval only when the status is 2xx, the generation still matches,
 * the node is ready and no version mismatch is set. poll_worker_limits posts the node id through
 * the rig's context, feeds the reply or the failure into that state, and logs failures as
 * warnings. Each test reads the result back through read_back under the run-state lock.
 */
#include "node/node_management/poll_worker_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/support/closed_port.h"
#include "tests/support/fake_server.h"
#include "tests/support/heartbeat_rig.h"

namespace vornu {
namespace {

using test::FakeServerSession;
using test::HeartbeatRig;

// Snapshot of the four run-state fields a reply can change, so each case can compare them after
// the lock is released.
struct Applied {
    WorkerTypeCounts limits;
    WorkerTypeCounts queues;
    std::string priority;
    uint64_t interval = 0;
};

// Copies the fields while holding the lock from lock_run_state. That lock is released when state
// goes out of scope on return.
Applied read_back(const RunStateHandle& run_state) {
    auto state = lock_run_state(run_state);
    return {state->worker_limits, state->queue_lengths, state->process_priority,
            state->heartbeat_interval_ms};
}

// A registered, synced node of generation 7, interval 5000 from a base of
// 2000, holding limits and queues from an earlier reply.
RunStateHandle ready_state() {
    // pollInterval is the base the interval drops back to when a reply carries work. 2000 keeps
    // that reset apart from the 5000 set below.
    NodeConfig config;
    config.pollInterval = 2000;
    auto state = new_node_run_state(config, {});
    state.registered = true;
    state.plugins_synced = true;
    // Replies in the tests below are applied with generation 7 to match this; generation 6 stands
    // for a reply of an older connection.
    state.connection_generation = 7;
    state.heartbeat_interval_ms = 5000;
    // Non-zero values in every slot show that a reply replaces the whole set and zeroes the types
    // it does not name, rather than merging.
    state.worker_limits = {1, 1, 1, 1};
    state.queue_lengths = {9, 9, 9, 9};
    state.process_priority = "high";
    return share_run_state(std::move(state));
}

TEST(ApplyWorkerLimitsReply, RepliesOfTheCurrentConnection) {
    struct Case {
        const char* name;
        const char* body;
        // As the cases show, the four slots of WorkerTypeCounts are healthcheckcpu,
        // healthcheckgpu, transcodecpu and transcodegpu, in that order.
        WorkerTypeCounts limits;
        WorkerTypeCounts queues;
        const char* priority;
        uint64_t interval;
    };
    // Work means one type with both a positive limit and a non-empty queue; then the interval
    // returns to pollInterval (2000). Otherwise it grows by 1000 from the 5000 of ready_state,
    // giving 6000. A missing or non-text processPriority becomes normal.
    const Case cases[] = {
        {"work on one type returns to pollInterval",
         R"({"workerLimits":{"transcodecpu":1},"queueLengths":{"transcodecpu":5},)"
         R"("processPriority":"below normal"})",
         {0, 0, 1, 0},
         {0, 0, 5, 0},
         "below normal",
         2000},
        {"limits without queues grow the interval",
         R"({"workerLimits":{"healthcheckcpu":2,"transcodegpu":1},"queueLengths":{}})",
         {2, 0, 0, 1},
         {0, 0, 0, 0},
         "normal",
         6000},
        {"a queue on another type than the limit is no work",
         R"({"workerLimits":{"healthcheckcpu":2},"queueLengths":{"transcodecpu":3}})",
         {2, 0, 0, 0},
         {0, 0, 3, 0},
         "normal",
         6000},
        {"a negative limit is no work",
         R"({"workerLimits":{"healthcheckgpu":-1},"queueLengths":{"healthcheckgpu":4}})",
         {0, -1, 0, 0},
         {0, 4, 0, 0},
         "normal",
         6000},
        {"a priority that is not a text counts as normal",
         R"({"workerLimits":{"transcodegpu":1},"queueLengths":{"transcodegpu":1},)"
         R"("processPriority":5})",
         {0, 0, 0, 1},
         {0, 0, 0, 1},
         "normal",
         2000},
        {"a body that is not JSON applies as an empty reply",
         "busy <html>",
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         "normal",
         6000},
        {"a JSON value that is not an object likewise",
         "[1,2]",
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         "normal",
         6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, so one case's interval step cannot carry into the next.
        const RunStateHandle state = ready_state();
        // A 2xx status counts as success even when the body could not be parsed as an object.
        ASSERT_TRUE(apply_worker_limits_reply(200, c.body, state, 7));
        const Applied applied = read_back(state);
        EXPECT_EQ(applied.limits, c.limits);
        EXPECT_EQ(applied.queues, c.queues);
        EXPECT_EQ(applied.priority, c.priority);
        EXPECT_EQ(applied.interval, c.interval);
    }
}

TEST(ApplyWorkerLimitsReply, IntervalGrowsBy1sPerIdleReplyUpTo16s) {
    const RunStateHandle state = ready_state();
    // Starting at the base of 2000 makes the sequence show every 1000 step up to the 16000 cap.
    lock_run_state(state)->heartbeat_interval_ms = 2000;
    std::vector<uint64_t> seen;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(apply_worker_limits_reply(200, "{}", state, 7));
        seen.push_back(read_back(state).interval);
    }
    const std::vector<uint64_t> expected = {3000,  4000,  5000,  6000,  7000,  8000,  9000,  10000,
                                            11000, 12000, 13000, 14000, 15000, 16000, 16000, 16000};
    EXPECT_EQ(seen, expected);
    // A reply with work drops the interval straight from 16000 back to pollInterval, 2000.
    ASSERT_TRUE(apply_worker_limits_reply(
        200, R"({"workerLimits":{"healthcheckcpu":1},"queueLengths":{"healthcheckcpu":1}})", state,
        7));
    EXPECT_EQ(read_back(state).interval, 2000u);
}

TEST(ApplyWorkerLimitsReply, AnIntervalBetweenStepsMayPassTheCeilingOnce) {
    NodeConfig config;
    config.pollInterval = 2500;
    // With a base of 2500, the steps run 3500, 4500 … 15500, 16500. A value below 16000 still gets
    // its full 1000 step, and only after that does the cap stop growth, so 16500 holds for the
    // remaining passes.
    auto fresh = new_node_run_state(config, {});
    fresh.registered = fresh.plugins_synced = true;
    const RunStateHandle state = share_run_state(std::move(fresh));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(apply_worker_limits_reply(200, "{}", state, 0));
    EXPECT_EQ(read_back(state).interval, 16500u);
}

TEST(ApplyWorkerLimitsReply, RepliesThatChangeNothing) {
    const char* work = R"({"workerLimits":{"transcodecpu":1},"queueLengths":{"transcodecpu":5},)"
                       R"("processPriority":"low"})";
    // Reference values from an untouched ready state: limits {1,1,1,1} and queues {9,9,9,9}.
    const Applied before = read_back(ready_state());

    {
        SCOPED_TRACE("a reply of an older connection is dropped");
        const RunStateHandle state = ready_state();
        // Generation 6 is older than the state's 7, so the reply is dropped, yet the call still
        // reports success.
        ASSERT_TRUE(apply_worker_limits_reply(200, work, state, 6));
        const Applied after = read_back(state);
        EXPECT_EQ(after.limits, before.limits);
        EXPECT_EQ(after.queues, before.queues);
        EXPECT_EQ(after.priority, "high");
        EXPECT_EQ(after.interval, 5000u);
    }
    {
        SCOPED_TRACE("version mismatch: nothing is applied");
        const RunStateHandle state = ready_state();
        lock_run_state(state)->version_mismatch = true;
        ASSERT_TRUE(apply_worker_limits_reply(200, work, state, 7));
        // Without the mismatch, this idle reply would grow the interval to 6000; here it stays at
        // 5000.
        ASSERT_TRUE(apply_worker_limits_reply(200, "{}", state, 7));
        const Applied after = read_back(state);
        EXPECT_EQ(after.limits, before.limits);
        EXPECT_EQ(after.queues, before.queues);
        EXPECT_EQ(after.priority, "high");
        EXPECT_EQ(after.interval, 5000u);
    }
    {
        SCOPED_TRACE("a status outside 2xx is an error and touches nothing");
        const RunStateHandle state = ready_state();
        // The error text joins the status code and the raw body.
        const Status applied = apply_worker_limits_reply(503, "busy", state, 7);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), "Server returned HTTP 503: busy");
        EXPECT_EQ(read_back(state).queues, before.queues);
        // The accepted range is 200 to 299 inclusive: 199 and 300 fail, while 299 succeeds even
        // with an empty object.
        EXPECT_FALSE(apply_worker_limits_reply(199, "{}", state, 7));
        EXPECT_FALSE(apply_worker_limits_reply(300, "{}", state, 7));
        EXPECT_TRUE(apply_worker_limits_reply(299, "{}", state, 7));
    }
}

TEST(ApplyWorkerLimitsReply, NodeNoLongerReadyZeroesEvenUnderVersionMismatch) {
    // Both cases have plugins_synced false, which alone makes the node not ready. Limits and
    // queues are zeroed even though version_mismatch would otherwise drop the reply, and the
    // interval stays at 5000.
    for (const bool registered : {false, true}) {
        const RunStateHandle state = ready_state();
        {
            auto locked = lock_run_state(state);
            locked->registered = registered;
            locked->plugins_synced = false;
            locked->version_mismatch = true;
        }
        ASSERT_TRUE(apply_worker_limits_reply(
            200, R"({"workerLimits":{"transcodecpu":1},"queueLengths":{"transcodecpu":5}})", state,
            7));
        const Applied after = read_back(state);
        EXPECT_EQ(after.limits, WorkerTypeCounts{});
        EXPECT_EQ(after.queues, WorkerTypeCounts{});
        EXPECT_EQ(after.interval, 5000u);
    }
}

// Fixture: a fake server and a rig pointed at it, with the node made ready and given known
// non-zero limits, queues and interval. Each test can then see which of these a poll changes.
class PollWorkerLimits : public ::testing::Test {
  protected:
    PollWorkerLimits() : rig(server.base_url()) {
        rig.make_ready(3);
        // The lock is held until the constructor ends, covering all three writes.
        auto state = lock_run_state(rig.run_state);
        state->worker_limits = {1, 2, 3, 4};
        state->queue_lengths = {5, 6, 7, 8};
        state->heartbeat_interval_ms = 4000;
    }

    // Declared before rig so it is constructed first; the rig's initializer reads
    // server.base_url().
    FakeServerSession server;
    HeartbeatRig rig;
};

TEST_F(PollWorkerLimits, PostsTheNodeIdAndAppliesTheReply) {
    server.set_reply("POST", POLL_WORKER_LIMITS_PATH,
                     Json{{"status", 200},
                          {"body", Json::parse(R"({"workerLimits":{"transcodecpu":2},)"
                                               R"("queueLengths":{"transcodecpu":1},)"
                                               R"("processPriority":"above normal"})")}});
    EXPECT_TRUE(poll_worker_limits(rig.context));
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("path"), POLL_WORKER_LIMITS_PATH);
    // The request body wraps the rig's node id under data.nodeID.
    EXPECT_EQ(requests[0].at("body"), R"({"data":{"nodeID":"node-hb"}})");
    const Applied applied = read_back(rig.run_state);
    EXPECT_EQ(applied.limits, (WorkerTypeCounts{0, 0, 2, 0}));
    EXPECT_EQ(applied.queues, (WorkerTypeCounts{0, 0, 1, 0}));
    EXPECT_EQ(applied.priority, "above normal");
    // transcodecpu has limit 2 and queue 1, so the interval falls from 4000 to 2000.
    EXPECT_EQ(applied.interval, 2000u);
    EXPECT_TRUE(rig.log.lines().empty()) << testing::PrintToString(rig.log.lines());
}

TEST_F(PollWorkerLimits, FailedPollZeroesQueuesKeepsLimitsAndInterval) {
    server.set_reply("POST", POLL_WORKER_LIMITS_PATH, Json{{"status", 503}, {"body", "busy"}});
    // A failed request still returns true: the node stays registered and the poll is retried. Only
    // the queues are zeroed.
    EXPECT_TRUE(poll_worker_limits(rig.context));
    const Applied applied = read_back(rig.run_state);
    EXPECT_EQ(applied.limits, (WorkerTypeCounts{1, 2, 3, 4}));
    EXPECT_EQ(applied.queues, WorkerTypeCounts{});
    EXPECT_EQ(applied.interval, 4000u);
    EXPECT_EQ(rig.log.lines(),
              std::vector<std::string>{"WARN Worker limit polling failed; keeping node registered "
                                       "and retrying: Server returned HTTP 503: busy"});
}

TEST_F(PollWorkerLimits, ReplyOverTheSizeCapIsAFailedPollWithItsTextAndTheNextOneGoesOn) {
    const Json work = Json::parse(R"({"workerLimits":{"transcodecpu":2},)"
                                  R"("queueLengths":{"transcodecpu":1}})");
    // Three replies served in order: a streamed oversize body, an announced oversize length, then
    // a normal reply that must still apply.
    server.queue_replies("POST", POLL_WORKER_LIMITS_PATH,
                         {// 65 MiB sent without a length: read up to the cap.
                          Json{{"status", 200},
                               {"action", "chunks"},
                               {"chunks",
                                {{{"data", R"({"pad":")"}},
                                 {{"data", std::string(1 << 20, 'p')}, {"repeat", 65}},
                                 {{"data", R"("})"}}}}},
                          // A length beyond the cap: refused before any of the body is read.
                          Json{{"status", 200},
                               {"action", "short-body"},
                               {"contentLength", 100000000},
                               {"body", "{}"}},
                          Json{{"status", 200}, {"body", work}}});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(poll_worker_limits(rig.context));

    const auto lines = rig.log.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    const std::string prefix =
        "WARN Worker limit polling failed; keeping node registered and retrying: Error: Reply body "
        "too large: ";
    // 67108864 bytes is 64 MiB. rfind with position 0 tests that the line starts with the given
    // text.
    EXPECT_EQ(lines[0].rfind(prefix + "over 67108864 bytes (64 MiB)", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix + "100000000 bytes announced, over 67108864 bytes (64 MiB)", 0),
              0u)
        << lines[1];
    // The announced-length error also carries the method and full URL of the request.
    EXPECT_NE(lines[1].find("POST " + server.base_url() + POLL_WORKER_LIMITS_PATH),
              std::string::npos);
    const Applied applied = read_back(rig.run_state);
    // The third poll applied normally, so the two oversize failures did not stop later polls.
    EXPECT_EQ(applied.limits, (WorkerTypeCounts{0, 0, 2, 0}));
    EXPECT_EQ(applied.queues, (WorkerTypeCounts{0, 0, 1, 0}));
}

TEST_F(PollWorkerLimits, NoReplyAtAllIsAFailedPollWithTheRequestError) {
    // A port with nothing listening makes the request fail without any HTTP status.
    test::ClosedPort closed;
    auto connection = parse_server_url(closed.base_url(), "k");
    rig.context.connection = *connection;
    EXPECT_TRUE(poll_worker_limits(rig.context));
    const Applied applied = read_back(rig.run_state);
    EXPECT_EQ(applied.limits, (WorkerTypeCounts{1, 2, 3, 4}));
    EXPECT_EQ(applied.queues, WorkerTypeCounts{});
    const auto lines = rig.log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix =
        "WARN Worker limit polling failed; keeping node registered and retrying: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The request error text follows the prefix; its exact wording is not checked.
    EXPECT_GT(lines[0].size(), prefix.size());
}

TEST_F(PollWorkerLimits, NotReadyNodeSendsNothingAndZeroesEverything) {
    lock_run_state(rig.run_state)->plugins_synced = false;
    // A node that is not ready returns false, sends no request and clears both limits and queues.
    EXPECT_FALSE(poll_worker_limits(rig.context));
    EXPECT_EQ(server.requests().size(), 0u);
    const Applied applied = read_back(rig.run_state);
    EXPECT_EQ(applied.limits, WorkerTypeCounts{});
    EXPECT_EQ(applied.queues, WorkerTypeCounts{});
}

TEST_F(PollWorkerLimits, NewRegistrationWhileThePollIsOutDropsTheReply) {
    // The server holds the poll; meanwhile the socket link registers anew.
    server.set_reply("POST", POLL_WORKER_LIMITS_PATH,
                     Json{{"status", 200},
                          {"delayMs", 300},
                          {"body", Json::parse(R"({"workerLimits":{"transcodecpu":2},)"
                                               R"("queueLengths":{"transcodecpu":1}})")}});
    // The poll runs on its own thread, so the generation can change while the server holds the
    // reply for 300 ms.
    std::thread poll([&] { EXPECT_TRUE(poll_worker_limits(rig.context)); });
    // Waiting for the request to arrive makes the generation change after the poll has sent its
    // request but before the reply comes back.
    server.wait_for_requests(1);
    {
        auto state = lock_run_state(rig.run_state);
        state->connection_generation = 4;
    }
    poll.join();
    const Applied applied = read_back(rig.run_state);
    EXPECT_EQ(applied.limits, (WorkerTypeCounts{1, 2, 3, 4}));
    EXPECT_EQ(applied.queues, (WorkerTypeCounts{5, 6, 7, 8}));
    // Every fixture value survives and nothing is logged: a dropped reply is not treated as a
    // failed poll.
    EXPECT_EQ(applied.interval, 4000u);
    EXPECT_TRUE(rig.log.lines().empty());
}

}  // namespace
}  // namespace vornu
