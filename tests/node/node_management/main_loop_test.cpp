/*
 * Tests `run_heartbeat_loop`, `run_main_loop` and, in the last case, recovery through the real
 * socket client. `run_loop` replaces the sleep hook to record each pause, call `on_pause`, move
 * the clock by the pause and throw `StopLoop` after a set number of pauses. The loop pauses before
 * each heartbeat, starting at 2000 ms, and adds 1000 ms after each idle poll up to 16000 ms. A
 * poll with work resets the pause to 2000, while a failed or discarded poll keeps the current
 * value. The recovery case drives heartbeats by hand against a real link, with a clock offset to
 * step in and out of the reconnect grace.
 */
#include "node/node_management/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "node/node_management/heartbeat.h"
#include "node/node_management/node_socket_client.h"
#include "node/node_management/poll_worker_limits.h"
#include "node/node_management/update_node_relay.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/heartbeat_rig.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::FakeServerSession;
using test::HeartbeatRig;

// Thrown from a sleep hook to break out of a loop that otherwise never returns.
struct StopLoop {};

// `kIdle` carries no limits, so it counts as an idle poll; `kWork` gives a transcodecpu limit and
// queue, which counts as work.
const Json kIdle = Json{{"status", 200}, {"body", "{}"}};
const Json kWork =
    Json{{"status", 200},
         {"body", R"({"workerLimits":{"transcodecpu":1},"queueLengths":{"transcodecpu":3}})"}};

std::vector<std::string> paths_of(const Json& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests)
        out.push_back(request.at("path").get<std::string>());
    return out;
}

// The loop's pauses are recorded (and take no time); the test's `on_pause`
// runs at each and may change the node's state; the loop stops after
// `pauses` of them.
class MainLoop : public ::testing::Test {
  protected:
    MainLoop() : rig(server.base_url()) {
        server.set_reply("POST", NODE_RELAY_PATH, Json{{"status", 200}, {"body", "ok"}});
        server.set_reply("POST", POLL_WORKER_LIMITS_PATH, kIdle);
    }
    // `on_pause` receives the index of the current pause before that pause is recorded. The call
    // after the last wanted pause throws, so exactly `pauses` pauses are returned.
    std::vector<uint64_t> run_loop(size_t pauses) {
        std::vector<uint64_t> seen;
        rig.context.hooks.sleep = [&](milliseconds pause) {
            if (seen.size() == pauses) throw StopLoop{};
            if (on_pause) on_pause(seen.size());
            seen.push_back(static_cast<uint64_t>(pause.count()));
            rig.clock.advance(pause);
        };
        EXPECT_THROW(run_heartbeat_loop(rig.context), StopLoop);
        return seen;
    }

    FakeServerSession server;
    HeartbeatRig rig;
    std::function<void(size_t)> on_pause;
};

TEST_F(MainLoop, IdleNodeSpacingGrowsBy1sPerPollTo16sAndWorkBringsItBack) {
    rig.make_ready();
    std::vector<Json> replies(16, kIdle);
    replies.push_back(kWork);
    server.queue_replies("POST", POLL_WORKER_LIMITS_PATH, replies);

    // Pause k follows heartbeat k. Idle polls 1 to 14 raise it from 2000 to 16000 and polls 15 and
    // 16 leave it at the cap. The work in poll 17 resets it to 2000, and the default idle reply
    // after the queue runs out raises it to 3000.
    const auto pauses = run_loop(19);
    const std::vector<uint64_t> expected = {2000,  3000,  4000,  5000,  6000,  7000,  8000,
                                            9000,  10000, 11000, 12000, 13000, 14000, 15000,
                                            16000, 16000, 16000, 2000,  3000};
    EXPECT_EQ(pauses, expected);
    // One relay and one poll per heartbeat, the relay first.
    const auto paths = paths_of(server.requests());
    // Nineteen pauses are followed by nineteen heartbeats before the twentieth sleep throws,
    // giving 38 requests.
    ASSERT_EQ(paths.size(), 2u * 19);
    for (size_t i = 0; i < paths.size(); i += 2) {
        EXPECT_EQ(paths[i], NODE_RELAY_PATH);
        EXPECT_EQ(paths[i + 1], POLL_WORKER_LIMITS_PATH);
    }
}

TEST_F(MainLoop, FailedPollKeepsTheIntervalAndAReplyOfAnOlderConnectionIsDropped) {
    rig.make_ready(1);
    server.queue_replies("POST", POLL_WORKER_LIMITS_PATH,
                         {kIdle, Json{{"status", 500}, {"body", "x"}},
                          Json{{"status", 200}, {"delayMs", 300}, {"body", kWork.at("body")}}});
    // During the third heartbeat's poll the link registers anew (generation 2).
    std::thread registration;
    on_pause = [&](size_t index) {
        if (index != 2) return;
        // Six requests are two full heartbeats plus the relay and poll of heartbeat 3. That poll's
        // reply is held 300 ms, during which the generation changes.
        registration = std::thread([&] {
            server.wait_for_requests(6);
            lock_run_state(rig.run_state)->connection_generation = 2;
        });
    };
    const auto pauses = run_loop(5);
    registration.join();
    // Idle poll 1 raises the pause to 3000 and failed poll 2 keeps it. Poll 3's work reply, from
    // the older generation, is dropped, so the pause is not reset and no limits are stored. Idle
    // poll 4 raises it to 4000.
    EXPECT_EQ(pauses, (std::vector<uint64_t>{2000, 3000, 3000, 3000, 4000}));
    EXPECT_EQ(lock_run_state(rig.run_state)->worker_limits, WorkerTypeCounts{});
}

TEST_F(MainLoop, NoRelayAndNoPollUntilRegisteredAndPluginsSynced) {
    on_pause = [&](size_t index) {
        auto state = lock_run_state(rig.run_state);
        // Registration is set before heartbeat 4 and the sync before heartbeat 7, so only
        // heartbeats 7 and 8 talk to the server.
        if (index == 3) state->registered = true;
        if (index == 6) state->plugins_synced = true;
    };
    const auto pauses = run_loop(8);
    // Heartbeats 1 to 6 ran before the sync had finished; 7 and 8 after it.
    EXPECT_EQ(pauses, (std::vector<uint64_t>{2000, 2000, 2000, 2000, 2000, 2000, 2000, 3000}));
    EXPECT_EQ(paths_of(server.requests()),
              (std::vector<std::string>{NODE_RELAY_PATH, POLL_WORKER_LIMITS_PATH, NODE_RELAY_PATH,
                                        POLL_WORKER_LIMITS_PATH}));
}

TEST_F(MainLoop, StartsTheWatchdogAndChecksStalledWorkersBeforeTheFirstPause) {
    std::atomic<int> listed{0};
    std::atomic<bool> watchdog_started{false};
    std::vector<milliseconds> main_pauses;
    lock_run_state(rig.run_state)->stall_detector_enabled = true;
    rig.context.hooks.stall_workers.list_all = [&](NodeRunState&, const Logger&) {
        ++listed;
        return Json::array();
    };
    rig.context.hooks.sleep = [&](milliseconds pause) {
        // The watchdog thread shares these hooks and is told apart by its 120 s pause; it is kept
        // asleep so only the main loop's pauses are examined.
        if (pause == 120000ms) {
            watchdog_started = true;
            std::this_thread::sleep_for(1h);  // the watchdog stays asleep for the test
            return;
        }
        main_pauses.push_back(pause);
        // The stall check has already listed the workers once by the first main pause, even though
        // the node is not registered.
        EXPECT_EQ(listed, 1);
        throw StopLoop{};
    };
    EXPECT_THROW(run_main_loop(rig.context), StopLoop);
    EXPECT_EQ(main_pauses, std::vector<milliseconds>{2000ms});
    EXPECT_TRUE(test::poll_until([&] { return watchdog_started.load(); }));
}

// Real time: with pollInterval 1000 the server sees the relays 2, 3 and 4 s
// apart.
TEST_F(MainLoop, SlowSpacingSeenByTheServerGrowsBy1s) {
    HeartbeatRig timed(server.base_url(), 1000);
    timed.make_ready();
    std::atomic<bool> stop{false};
    // Sleeps for real and then checks the stop flag, so the loop ends after the pause it is in.
    timed.context.hooks.sleep = [&](milliseconds pause) {
        std::this_thread::sleep_for(pause);
        if (stop) throw StopLoop{};
    };
    std::thread loop([&] { EXPECT_THROW(run_heartbeat_loop(timed.context), StopLoop); });
    // Eight requests are four relay and poll pairs, enough for the three gaps checked.
    const Json requests = server.wait_for_requests(8, 20s);
    stop = true;
    loop.join();
    std::vector<int64_t> relay_times;
    for (const auto& request : requests)
        if (request.at("path") == NODE_RELAY_PATH)
            relay_times.push_back(request.at("time").get<int64_t>());
    ASSERT_GE(relay_times.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        const int64_t gap = relay_times[i] - relay_times[i - 1];
        const int64_t want = static_cast<int64_t>(i + 1) * 1000;
        // For the gap between relays 1 and 2 this allows 1950 to 3000 ms.
        EXPECT_GE(gap, want - 50) << i;
        EXPECT_LE(gap, want + 1000) << i;
    }
}

// Polls `done` for up to 30 s by default.
bool wait_until(const std::function<bool()>& done, milliseconds timeout = 30s) {
    return test::poll_until(done, timeout);
}

// The whole road with the real socket link: relays fail three times after
// the grace, then fail inside the next grace, are rejected, and fail once
// more after the grace; each forced reconnect makes the link drop the
// connection (the server sees the disconnect) and register again with a new
// handshake.
TEST(RelayRecovery, SlowFailingRelaysMakeTheSocketLinkReconnect) {
    test::EnvGuard env;
    test::TempDir root;
    env.set("rootDataPath", root.str());
    env.set("vornuConfig", R"({"nodeName":"n"})");
    env.unset("executedByTray");
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    server.on_node_connect(Json::parse(R"([{"event":"/node/connected","args":[{}]}])"));
    server.set_reply("POST", NODE_RELAY_PATH, Json{{"status", 500}, {"body", "down"}});
    server.set_reply("POST", POLL_WORKER_LIMITS_PATH, kIdle);

    HeartbeatRig rig(server.base_url());
    auto connection = parse_server_url(rig.config.serverURL, rig.config.apiKey);
    NodeContext node =
        new_node_context(*connection, rig.config, {}, rig.log.logger(), rig.run_state, {}, false);
    // Plugin sync is replaced with a no-op; `synced()` below sets the flag by hand instead.
    node.start_plugin_sync = [](const NodeContext&, uint64_t, const SocketHandle&) {};
    // The link's sender and its last registration are passed into the heartbeat context, which
    // uses them to force reconnects and to judge the grace after a registration.
    auto [sender, last_registration] = start_socket_client(node);
    // The heartbeat's clock runs `ahead` of the real one (the link stamps
    // registrations with the real clock).
    std::atomic<std::chrono::steady_clock::duration> ahead{};
    HeartbeatHooks hooks = rig.context.hooks;
    hooks.now = [&] { return std::chrono::steady_clock::now() + ahead.load(); };
    const HeartbeatContext context = new_heartbeat_context(
        *connection, rig.config, rig.log.logger(), rig.run_state, sender, last_registration, hooks);

    // Waits until the registration log line with that running count appears exactly once.
    const auto registered = [&](size_t count) {
        return wait_until([&] {
            return rig.log.count("INFO Node connected & registered, count:" +
                                 std::to_string(count)) == 1;
        });
    };
    // Stands in for the plugin sync that follows every registration.
    const auto synced = [&] { lock_run_state(rig.run_state)->plugins_synced = true; };

    // Counts lines that begin with the prefix; `rfind` from position 0 matches only at the start,
    // and the rest of the grace warning is not matched.
    const auto lines_starting = [&](const std::string& prefix) {
        size_t count = 0;
        for (const auto& line : rig.log.lines())
            count += line.rfind(prefix, 0) == 0;
        return count;
    };
    // Waits up to 5 s for `count` disconnect records and returns how many were seen.
    const auto disconnects = [&](size_t count) {
        return server.node_socket_records("disconnect", count, 5s).size();
    };

    // Past the grace: the third failure in a row drops the link.
    ASSERT_TRUE(registered(1));
    synced();
    // 301 s ahead puts the heartbeat past the first registration's grace.
    ahead = 301s;
    // Failures 1 and 2 only warn; the third forces a reconnect.
    for (int i = 0; i < 3; ++i)
        run_heartbeat(context);
    EXPECT_EQ(rig.log.count("WARN Node relay heartbeat failed (1/3), retrying"), 1u);
    EXPECT_EQ(rig.log.count("WARN Node relay heartbeat failed (2/3), retrying"), 1u);
    EXPECT_EQ(rig.log.count("WARN Lost contact with server during node relay heartbeat (3 "
                            "consecutive failures), forcing socket reconnect; switching to "
                            "startup-style reconnect loop and retrying indefinitely"),
              1u);
    EXPECT_EQ(disconnects(1), 1u);
    ASSERT_TRUE(registered(2));
    EXPECT_EQ(server.node_socket_records("handshake", 2).size(), 2u);

    // Inside the new registration's grace a failure only warns...
    synced();
    // With no offset, the second registration has just happened on the real clock, so failure 4
    // falls inside its grace.
    ahead = 0s;
    run_heartbeat(context);
    EXPECT_EQ(lines_starting("WARN Node relay heartbeat failed (4 consecutive failures), server "
                             "startup/reconnect grace has "),
              1u);
    // A second of real time gives a wrong disconnect time to appear before the count is checked.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.node_socket_records("disconnect").size(), 1u);
    EXPECT_TRUE(lock_run_state(rig.run_state)->registered);

    // ...but a rejection drops the link at once.
    server.queue_replies("POST", NODE_RELAY_PATH,
                         {Json{{"status", 400},
                               {"headers", {{"x-vornu-error-code", "NODE_NOT_REGISTERED"}}},
                               {"body", "unknown node"}}});
    run_heartbeat(context);
    EXPECT_EQ(rig.log.count("WARN Server rejected node relay update, forcing socket reconnect; "
                            "switching to startup-style reconnect loop and retrying indefinitely"),
              1u);
    EXPECT_EQ(disconnects(2), 2u);
    ASSERT_TRUE(registered(3));
    EXPECT_EQ(server.node_socket_records("handshake", 3).size(), 3u);

    // The count was not reset by the reconnects: past the grace, one more
    // failure is enough.
    synced();
    // The rejection counted as the fifth failure, so this one, past the grace, makes six and
    // forces the third reconnect.
    ahead = 301s;
    run_heartbeat(context);
    EXPECT_EQ(rig.log.count("WARN Lost contact with server during node relay heartbeat (6 "
                            "consecutive failures), forcing socket reconnect; switching to "
                            "startup-style reconnect loop and retrying indefinitely"),
              1u);
    EXPECT_EQ(disconnects(3), 3u);
    // No poll was ever sent: every relay failed.
    for (const auto& path : paths_of(server.requests()))
        EXPECT_NE(path, POLL_WORKER_LIMITS_PATH);
}

}  // namespace
}  // namespace vornu
