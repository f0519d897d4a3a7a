/*
 * Tests `run_heartbeat` and `apply_process_priority` using a `HeartbeatRig` whose clock is moved
 * by hand and a fake server whose reply for each path is set or queued. A ready node is expected
 * to send a relay and then a worker-limits poll on each heartbeat. The fixture swaps the reap and
 * set-priority hooks for counters, so the tests can see when the minute-spaced priority step runs.
 * Further cases cover how relay failures are counted and when they force a reconnect, the guard
 * that lets only one heartbeat run at a time, and exceptions thrown from hooks. Two end-to-end
 * cases use a real ffmpeg and a real worker.
 */
#include "node/node_management/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process/child_process.h"
#include "node/node_management/launch_worker_module.h"
#include "node/node_management/poll_worker_limits.h"
#include "node/node_management/update_node_relay.h"
#include "tests/support/encoder_threads.h"
#include "tests/support/fake_server.h"
#include "tests/support/heartbeat_rig.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

// The nice value this test process started with (a niced test run shifts
// every untouched process by the same amount).
int base_nice() {
    // The function-local static reads the value once, on the first call, and keeps it; the
    // real-ffmpeg test compares every untouched encoder thread against it.
    static const int nice = ::getpriority(PRIO_PROCESS, 0);
    return nice;
}

using namespace std::chrono_literals;
using test::FakeServerSession;
using test::HeartbeatRig;

// Collects the "path" of each recorded request in the order received, so a test can compare the
// sequence of endpoints hit; `at` throws if a request has no path.
std::vector<std::string> paths_of(const Json& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests)
        out.push_back(request.at("path").get<std::string>());
    return out;
}

// A node whose server takes relays and answers polls with no work, and that
// counts the priority changes and reaps the heartbeat asks for.
class Heartbeat : public ::testing::Test {
  protected:
    // `rig` can take `server.base_url()` here only because `server` is declared above `rig` and is
    // therefore constructed first.
    Heartbeat() : rig(server.base_url()) {
        server.set_reply("POST", NODE_RELAY_PATH, Json{{"status", 200}, {"body", "ok"}});
        // The poll answers with priority "low", which a successful heartbeat stores in the run
        // state; no limits or queue lengths are sent.
        server.set_reply(
            "POST", POLL_WORKER_LIMITS_PATH,
            Json{{"status", 200}, {"body", Json::parse(R"({"processPriority":"low"})")}});
        // The priority step reaps once each time it runs, so `reaps` counts those runs. The
        // reported running count defaults to 1, and a count of zero would stop the priority being
        // applied.
        rig.context.hooks.reap_and_count_workers = [this](NodeRunState&, const Logger&) {
            ++reaps;
            return running_workers.load();
        };
        // Records each priority the heartbeat asks for instead of changing any real process.
        rig.context.hooks.set_priority = [this](ProcessPriority priority, const Logger&) {
            priorities.push_back(priority);
        };
    }

    FakeServerSession server;
    HeartbeatRig rig;
    // Atomic because in `OnlyOneRunsAtATime` a heartbeat runs on a second thread while the test
    // reads the counter.
    std::atomic<int> reaps{0};
    std::atomic<size_t> running_workers{1};
    std::vector<ProcessPriority> priorities;
};

TEST_F(Heartbeat, NothingIsSentUntilRegisteredAndSynced) {
    struct Case {
        bool registered;
        bool synced;
    };
    // Each case is missing registration, sync or both. The heartbeat must send nothing and reap
    // nothing, yet it clears the limits and queue lengths that were just filled with ones.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        {
            auto state = lock_run_state(rig.run_state);
            state->registered = c.registered;
            state->plugins_synced = c.synced;
            state->worker_limits = {1, 1, 1, 1};
            state->queue_lengths = {1, 1, 1, 1};
        }
        // 61 s makes the priority step due, so the zero reap count below shows that the step was
        // skipped and not merely early.
        rig.clock.advance(61s);
        run_heartbeat(rig.context);
        auto state = lock_run_state(rig.run_state);
        EXPECT_EQ(state->worker_limits, WorkerTypeCounts{});
        EXPECT_EQ(state->queue_lengths, WorkerTypeCounts{});
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(reaps, 0);
    // An early return still leaves the running flag cleared, so later heartbeats are not turned
    // away.
    EXPECT_FALSE(rig.context.heartbeat_running->load());

    // Once ready, the same call sends the relay first and the poll second.
    rig.make_ready();
    run_heartbeat(rig.context);
    EXPECT_EQ(paths_of(server.requests()),
              (std::vector<std::string>{NODE_RELAY_PATH, POLL_WORKER_LIMITS_PATH}));
}

TEST_F(Heartbeat, RelayCarriesTheNodeAndADeliveredRelayResetsTheFailureCount) {
    rig.make_ready();
    // A preset failure count of 2 must drop to 0 after one delivered relay.
    rig.context.relay_failures->count = 2;
    run_heartbeat(rig.context);
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request body is recorded as a string holding the relay's JSON, so it is parsed before
    // its fields are read; no worker was launched, so "workers" is an empty object.
    const Json relay = Json::parse(requests[0].at("body").get<std::string>());
    EXPECT_EQ(relay.at("data").at("nodeID"), "node-hb");
    EXPECT_EQ(relay.at("data").at("workers"), Json::object());
    EXPECT_TRUE(relay.at("data").at("resStats").is_object());
    EXPECT_EQ(relay_failure_count(rig.context), 0u);
    EXPECT_EQ(lock_run_state(rig.run_state)->process_priority, "low");
}

TEST_F(Heartbeat, FailedRelayMeansNoPollAndNoPriorityStep) {
    rig.make_ready();
    // The relay fails with 500, so neither the poll nor the due priority step runs, even though a
    // "high" priority is stored. Only the failure count moves, to 1 of 3.
    rig.clock.advance(400s);  // grace over, priority long due
    server.set_reply("POST", NODE_RELAY_PATH, Json{{"status", 500}, {"body", "down"}});
    lock_run_state(rig.run_state)->process_priority = "high";
    run_heartbeat(rig.context);
    EXPECT_EQ(paths_of(server.requests()), std::vector<std::string>{NODE_RELAY_PATH});
    EXPECT_EQ(reaps, 0);
    EXPECT_TRUE(priorities.empty());
    EXPECT_EQ(relay_failure_count(rig.context), 1u);
    EXPECT_EQ(rig.log.count("WARN Node relay heartbeat failed (1/3), retrying"), 1u);
}

TEST_F(Heartbeat, RejectedRelayForcesAReconnect) {
    rig.make_ready();
    // A 400 carrying the NODE_NOT_REGISTERED error code forces one reconnect and clears
    // registration after a single failure, without waiting for three.
    server.set_reply("POST", NODE_RELAY_PATH,
                     Json{{"status", 400},
                          {"headers", {{"x-vornu-error-code", "NODE_NOT_REGISTERED"}}},
                          {"body", "who?"}});
    run_heartbeat(rig.context);
    EXPECT_EQ(rig.reconnects.drain(), 1u);
    EXPECT_FALSE(lock_run_state(rig.run_state)->registered);
}

TEST_F(Heartbeat, PriorityIsAppliedOnceAMinuteAfterTheFirstMinute) {
    rig.make_ready();
    // The poll stores "low"; the first application is due 60 s after the
    // run state was built.
    run_heartbeat(rig.context);
    EXPECT_EQ(reaps, 0);
    rig.clock.advance(59s);
    run_heartbeat(rig.context);
    EXPECT_EQ(reaps, 0);
    // At exactly 60 s the step is due: it reaps once and applies Low, mapped from the stored
    // "low".
    rig.clock.advance(1s);
    run_heartbeat(rig.context);
    EXPECT_EQ(reaps, 1);
    EXPECT_EQ(priorities, std::vector<ProcessPriority>{ProcessPriority::Low});
    // The next run is due 60 s after the previous one, so at 90 s nothing happens and at 120 s it
    // runs a second time.
    rig.clock.advance(30s);
    run_heartbeat(rig.context);
    EXPECT_EQ(reaps, 1);
    rig.clock.advance(30s);
    run_heartbeat(rig.context);
    EXPECT_EQ(reaps, 2);
    EXPECT_EQ(priorities.size(), 2u);
}

TEST_F(Heartbeat, FailedPollStillRunsThePriorityStep) {
    rig.make_ready();
    lock_run_state(rig.run_state)->process_priority = "below normal";
    // With the poll failing, the stored "below normal" from before is still applied, and the
    // warning carries the HTTP status and the reply body.
    server.set_reply("POST", POLL_WORKER_LIMITS_PATH, Json{{"status", 503}, {"body", "busy"}});
    rig.clock.advance(60s);
    run_heartbeat(rig.context);
    EXPECT_EQ(rig.log.count("WARN Worker limit polling failed; keeping node registered and "
                            "retrying: Server returned HTTP 503: busy"),
              1u);
    EXPECT_EQ(priorities, std::vector<ProcessPriority>{ProcessPriority::BelowNormal});
}

TEST(ApplyProcessPriority, WhenThePriorityIsSet) {
    struct Case {
        const char* priority;
        size_t running;
        bool applied;
        ProcessPriority as;
    };
    // Exactly "normal" and the empty text are skipped, as is any priority while no worker runs.
    // Any other text is applied, and text that is not a known name, such as " Normal " with spaces
    // or "realtime", is applied as Normal.
    const Case cases[] = {
        {"normal", 1, false, ProcessPriority::Normal},
        {"", 1, false, ProcessPriority::Normal},
        {"high", 0, false, ProcessPriority::Normal},
        {"high", 2, true, ProcessPriority::High},
        {" Normal ", 1, true, ProcessPriority::Normal},
        {"realtime", 1, true, ProcessPriority::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        HeartbeatHooks hooks;
        int reaped = 0;
        std::vector<ProcessPriority> set;
        hooks.reap_and_count_workers = [&](NodeRunState&, const Logger&) {
            ++reaped;
            return c.running;
        };
        hooks.set_priority = [&](ProcessPriority p, const Logger&) { set.push_back(p); };
        // A fresh run state from a default config; the hooks above keep every call away from real
        // processes.
        NodeRunState state = new_node_run_state(NodeConfig{}, {});
        test::LogCapture log;
        apply_process_priority(c.priority, state, log.logger(), hooks);
        EXPECT_EQ(reaped, 1);  // finished workers are reaped in every case
        EXPECT_EQ(set,
                  c.applied ? std::vector<ProcessPriority>{c.as} : std::vector<ProcessPriority>{});
    }
}

TEST_F(Heartbeat, OnlyOneRunsAtATime) {
    rig.make_ready();
    // The first heartbeat's relay is held by the server for a while.
    server.queue_replies("POST", NODE_RELAY_PATH,
                         {Json{{"status", 200}, {"delayMs", 1500}, {"body", "ok"}}});
    // `last_heartbeat` is expected to keep this start time after the clock moves 10 s, so the
    // heartbeat stamps it when it begins and the call that is turned away leaves it alone.
    const auto first_start = rig.clock.now();
    std::thread first([&] { run_heartbeat(rig.context); });
    // Waiting for the first request ensures the first thread is inside the heartbeat, with the
    // running flag set, before the second call is made.
    server.wait_for_requests(1);
    EXPECT_TRUE(rig.context.heartbeat_running->load());

    rig.clock.advance(10s);
    run_heartbeat(rig.context);  // returns at once, sends nothing
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(rig.context.last_heartbeat->get(), first_start);
    first.join();
    EXPECT_FALSE(rig.context.heartbeat_running->load());
    EXPECT_EQ(paths_of(server.requests()),
              (std::vector<std::string>{NODE_RELAY_PATH, POLL_WORKER_LIMITS_PATH}));
}

TEST_F(Heartbeat, AFailureInsideIsLoggedCountedAsARelayFailureAndClearsTheRunningFlag) {
    rig.make_ready();
    struct Case {
        std::function<void()> fail;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("worker list broke"); }, "worker list broke"},
        {[] { throw 42; }, "unknown panic payload"},
    };
    // Each panic is expected to add one to the relay failure count, so the count tracks the number
    // of cases run so far.
    uint32_t count = 0;
    for (const auto& c : cases) {
        rig.context.hooks.snapshot_workers = [&](NodeRunState&, const Logger&) -> WorkerStateList {
            c.fail();
            return {};
        };
        run_heartbeat(rig.context);
        // A `std::exception` is logged with its message; anything else thrown is logged as
        // "unknown panic payload".
        EXPECT_EQ(rig.log.count("ERROR Unexpected panic in heartbeat loop: " + c.text), 1u);
        EXPECT_EQ(relay_failure_count(rig.context), ++count);
        EXPECT_FALSE(rig.context.heartbeat_running->load());
    }
    // The worker snapshot failed before any relay, so the server saw nothing.
    EXPECT_EQ(server.requests().size(), 0u);

    // The stalled-worker check failing inside the lock leaves the lock usable.
    rig.context.hooks.stall_workers.list_all = [](NodeRunState&, const Logger&) -> Json {
        throw std::runtime_error("stall view broke");
    };
    lock_run_state(rig.run_state)->stall_detector_enabled = true;
    rig.clock.advance(301s);  // the check is due again
    run_heartbeat(rig.context);
    EXPECT_EQ(rig.log.count("ERROR Unexpected panic in heartbeat loop: stall view broke"), 1u);
    // The two earlier panics and this one make three failures in a row.
    EXPECT_EQ(relay_failure_count(rig.context), 3u);
    // Past the grace that third failure in a row dropped the registration,
    // under the same lock the failed check had held.
    EXPECT_FALSE(lock_run_state(rig.run_state)->registered);
    EXPECT_EQ(rig.reconnects.drain(), 1u);
}

using test::thread_nice_values;

// The real priority change: the server asks for "below normal", one worker
// is registered (the registry view says so) and a real ffmpeg started through
// the node's process layer runs; a minute later its threads run at nice 10.
TEST_F(Heartbeat, ServerPriorityReachesTheNodesRunningFfmpeg) {
    // Only `set_priority` is swapped for the real one. The fixture's reap hook still counts and
    // still reports one running worker, which lets the step apply.
    rig.context.hooks.set_priority = set_encoder_process_priority;
    server.set_reply(
        "POST", POLL_WORKER_LIMITS_PATH,
        Json{{"status", 200}, {"body", Json::parse(R"({"processPriority":"below normal"})")}});
    const SpawnOptions options = test::endless_ffmpeg(2);
    auto ffmpeg = spawn_child(options);
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    // Its encoder threads exist.
    ASSERT_TRUE(
        test::poll_until([&] { return thread_nice_values((*ffmpeg)->pid()).size() >= 2; }, 60s));
    for (const int nice : thread_nice_values((*ffmpeg)->pid()))
        ASSERT_EQ(nice, base_nice());

    rig.make_ready();
    run_heartbeat(rig.context);
    for (const int nice : thread_nice_values((*ffmpeg)->pid()))
        EXPECT_EQ(nice, base_nice());  // not yet a minute
    rig.clock.advance(60s);
    run_heartbeat(rig.context);
    // Ten is the nice value these threads are expected to reach for "below normal".
    const auto values = thread_nice_values((*ffmpeg)->pid());
    ASSERT_FALSE(values.empty());
    for (const int nice : values)
        EXPECT_EQ(nice, 10);
    EXPECT_EQ(reaps, 1);
    (*ffmpeg)->kill_tree();
}

// A real worker whose status does not move: the first check remembers it,
// the next one a second later cancels its item "automatic", the relay shows
// the cancel, and the worker ends "Cancelled" at its next pass.
TEST_F(Heartbeat, AWorkerThatShowsNoProgressIsCancelledByTheStallCheck) {
    auto ok = [](const Json& body) { return Json{{"status", 200}, {"body", body}}; };
    // The settings document turns the stall detector on with a 1 s interval, and each task request
    // answers "requestNewItem", so the worker keeps asking and its status never advances.
    server.set_reply("POST", "/api/v2/cruddb",
                     ok({{"workerStallDetector", true}, {"workerStallDetectorInterval", 1}}));
    server.set_reply("POST", "/api/v2/get-new-task", ok(Json::array({"requestNewItem"})));
    rig.make_ready();
    const ServerConnection& connection = rig.context.connection;
    WorkerStateHandle worker;
    std::string id;
    {
        auto state = lock_run_state(rig.run_state);
        ASSERT_TRUE(launch_worker(*state, "transcodecpu", {},
                                  WorkerLaunchContext{connection, rig.config, rig.log.logger()},
                                  read_worker_launch_settings(connection, rig.log.logger()))
                        .ok());
        id = state->workers.begin()->first;
        worker = state->workers.begin()->second.state;
        // The interval read from the server settings has been copied into the run state by the
        // launch.
        EXPECT_EQ(state->stall_check_interval_s, 1u);
    }
    // Three requests show the worker's loop has started before the first stall check records its
    // status.
    server.wait_for_requests(3, 60s);  // the settings and two requests for a task: it loops

    run_heartbeat(rig.context);  // remembers "Getting new task...", 0
    EXPECT_EQ(rig.log.count("ERROR Worker " + id + " has stalled, cancelling"), 0u);
    // 2 s exceeds the 1 s interval, and the status has not changed, so this check cancels the
    // worker.
    rig.clock.advance(2s);
    run_heartbeat(rig.context);
    EXPECT_EQ(rig.log.count("ERROR Worker " + id + " has stalled, cancelling"), 1u);
    EXPECT_EQ(get_kill_request(worker), (KillRequest{"automatic", WorkerKillKind::Cancel}));

    // Keeps the body of the last relay among all recorded requests.
    Json last_relay;
    for (const auto& request : server.requests())
        if (request["path"] == NODE_RELAY_PATH)
            last_relay = Json::parse(request["body"].get<std::string>());
    const std::string shown = last_relay["data"]["workers"][id]["status"];
    // Either status is accepted, since the worker may or may not have acted on the cancel when the
    // relay snapshot was taken.
    EXPECT_TRUE(shown == "Cancelling" || shown == "Cancelled") << shown;

    ASSERT_TRUE(test::poll_until(
        [&] { return lock_run_state(rig.run_state)->workers.at(id).thread.finished(); }, 60s));
    EXPECT_EQ(worker->lock()->status, "Cancelled");
    // Once the cancelled thread has finished, reaping leaves no running worker.
    EXPECT_EQ(reap_and_count_running_workers(*lock_run_state(rig.run_state), rig.log.logger()), 0u);
}

}  // namespace
}  // namespace vornu
