/*
 * Drives handle_relay_failure through a HeartbeatRig whose clock the tests move by hand, then
 * reads back the run state, the captured log lines and the reconnect requests on the rig's
 * channel. Within 300 s of the last registration a failure only warns and empties the queue
 * lengths. After that, the third consecutive failure, or any rejection at once, sends one
 * reconnect request and drops the registration through switch_to_reconnect_loop. The
 * consecutive-failure count survives reconnects and stops at UINT32_MAX.
 */
#include "node/node_management/relay_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/heartbeat_rig.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::HeartbeatRig;

// No server is ever asked: the recovery only decides and logs.
constexpr const char* kNoServer = "http://127.0.0.1:9";

// Puts distinct non-zero counts in place so each test can see which of the two lists a failure
// clears and which it keeps.
void fill_counts(const RunStateHandle& run_state) {
    auto state = lock_run_state(run_state);
    state->worker_limits = {1, 2, 3, 4};
    state->queue_lengths = {5, 6, 7, 8};
}

// The lost-contact reason followed by the suffix that switch_to_reconnect_loop appends, as its own
// test at the end shows with the reason "why".
const std::string kLostContact3 =
    "WARN Lost contact with server during node relay heartbeat (3 consecutive failures), forcing "
    "socket reconnect; switching to startup-style reconnect loop and retrying indefinitely";
const std::string kRejected =
    "WARN Server rejected node relay update, forcing socket reconnect; switching to "
    "startup-style reconnect loop and retrying indefinitely";

// Inside the grace each failure empties the queue lengths but keeps the worker limits and both
// registration flags, and no reconnect is requested.
TEST(RelayFailures, InsideTheGraceOnlyWarnsWithTheRemainingSeconds) {
    HeartbeatRig rig(kNoServer);
    rig.make_ready();
    rig.context.last_registration->set(rig.clock.now());
    // Failures start 100 s after the registration; the remaining grace is
    // rounded up to whole seconds.
    const std::chrono::milliseconds at[] = {100000ms, 100500ms, 250000ms, 299999ms, 299999ms};
    for (const auto when : at) {
        // Moves the clock just far enough that the time since the registration equals when, so the
        // repeated 299999 ms entry advances by zero. Remaining grace is 300 s minus that time,
        // rounded up: 100 s gives 200, 100.5 s gives 199.5 and so 200, 250 s gives 50, and 299.999
        // s gives 0.001 and so 1.
        rig.clock.advance(when - (rig.clock.now() - rig.context.last_registration->get()));
        fill_counts(rig.run_state);
        handle_relay_failure(rig.context, false);
        auto state = lock_run_state(rig.run_state);
        EXPECT_EQ(state->queue_lengths, WorkerTypeCounts{});
        EXPECT_EQ(state->worker_limits, (WorkerTypeCounts{1, 2, 3, 4}));
        EXPECT_TRUE(state->registered);
        EXPECT_TRUE(state->plugins_synced);
    }
    const std::vector<std::string> expected = {
        "WARN Node relay heartbeat failed (1 consecutive failures), server startup/reconnect grace "
        "has 200s remaining",
        "WARN Node relay heartbeat failed (2 consecutive failures), server startup/reconnect grace "
        "has 200s remaining",
        "WARN Node relay heartbeat failed (3 consecutive failures), server startup/reconnect grace "
        "has 50s remaining",
        "WARN Node relay heartbeat failed (4 consecutive failures), server startup/reconnect grace "
        "has 1s remaining",
        "WARN Node relay heartbeat failed (5 consecutive failures), server startup/reconnect grace "
        "has 1s remaining",
    };
    EXPECT_EQ(rig.log.lines(), expected);
    EXPECT_EQ(rig.reconnects.drain(), 0u);
    EXPECT_EQ(relay_failure_count(rig.context), 5u);
}

// Once the 300 s have passed, failures one and two only log a retry count out of three. The third
// sends a reconnect request and clears the registration, the plugin sync and both count lists.
TEST(RelayFailures, AfterTheGraceTheThirdFailureInARowForcesOneReconnect) {
    HeartbeatRig rig(kNoServer);
    rig.make_ready();
    rig.clock.advance(300s);  // the grace counts from when the context was built
    for (int i = 0; i < 2; ++i) {
        handle_relay_failure(rig.context, false);
        EXPECT_FALSE(rig.reconnects.try_take());
        EXPECT_TRUE(lock_run_state(rig.run_state)->registered);
    }
    // Filled just before the third failure so the clearing done by the forced reconnect shows.
    fill_counts(rig.run_state);
    handle_relay_failure(rig.context, false);
    EXPECT_EQ(rig.reconnects.drain(), 1u);
    EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{
                                   "WARN Node relay heartbeat failed (1/3), retrying",
                                   "WARN Node relay heartbeat failed (2/3), retrying",
                                   kLostContact3,
                               }));
    auto state = lock_run_state(rig.run_state);
    EXPECT_FALSE(state->registered);
    EXPECT_FALSE(state->plugins_synced);
    EXPECT_EQ(state->worker_limits, WorkerTypeCounts{});
    EXPECT_EQ(state->queue_lengths, WorkerTypeCounts{});
}

// A rejection skips both the grace and the three-failure rule, yet still counts as a failure, so
// the count reads 1.
TEST(RelayFailures, RejectionForcesAReconnectAtOnceEvenInsideTheGrace) {
    HeartbeatRig rig(kNoServer);
    rig.make_ready();
    fill_counts(rig.run_state);
    rig.clock.advance(5s);
    handle_relay_failure(rig.context, true);
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{kRejected});
    EXPECT_EQ(rig.reconnects.drain(), 1u);
    EXPECT_EQ(relay_failure_count(rig.context), 1u);
    auto state = lock_run_state(rig.run_state);
    EXPECT_FALSE(state->registered);
    EXPECT_FALSE(state->plugins_synced);
    EXPECT_EQ(state->worker_limits, WorkerTypeCounts{});
}

TEST(RelayFailures, AReconnectDoesNotResetTheCount) {
    HeartbeatRig rig(kNoServer);
    rig.make_ready(1);
    rig.clock.advance(301s);
    for (int i = 0; i < 3; ++i)
        handle_relay_failure(rig.context, false);
    EXPECT_EQ(rig.reconnects.drain(), 1u);

    // The link registers again: a new grace of 300 s starts.
    rig.make_ready(2);
    // A fresh registration time restarts the grace but leaves the failure count alone, so the next
    // failure is number 4 and 300 - 10 = 290 s remain.
    rig.context.last_registration->set(rig.clock.now());
    rig.clock.advance(10s);
    handle_relay_failure(rig.context, false);
    EXPECT_EQ(rig.reconnects.drain(), 0u);
    EXPECT_EQ(rig.log.lines().back(),
              "WARN Node relay heartbeat failed (4 consecutive failures), server startup/reconnect "
              "grace has 290s remaining");

    // Once that grace is over a single further failure forces the next one.
    rig.clock.advance(290s);
    // Exactly 300 s after the registration the grace is over. With the count already past three,
    // this single failure, number 5, forces a reconnect.
    handle_relay_failure(rig.context, false);
    EXPECT_EQ(rig.reconnects.drain(), 1u);
    EXPECT_EQ(rig.log.lines().back(),
              "WARN Lost contact with server during node relay heartbeat (5 consecutive "
              "failures), forcing socket reconnect; switching to startup-style reconnect loop and "
              "retrying indefinitely");
}

TEST(RelayFailures, TheCountStopsAtItsLargestValue) {
    HeartbeatRig rig(kNoServer);
    rig.make_ready();
    // Starts one below the maximum: the first failure reaches UINT32_MAX and the second leaves it
    // there. Both fall outside the grace with the count above three, so each sends its own
    // reconnect request.
    rig.context.relay_failures->count = UINT32_MAX - 1;
    rig.clock.advance(400s);
    handle_relay_failure(rig.context, false);
    handle_relay_failure(rig.context, false);
    EXPECT_EQ(relay_failure_count(rig.context), UINT32_MAX);
    EXPECT_EQ(rig.reconnects.drain(), 2u);
}

// Calls the switch directly: it clears both flags and both count lists, keeps the connection
// generation, and logs the given reason with the reconnect-loop suffix as one warning.
TEST(RelayFailures, SwitchToReconnectLoopDropsTheRegistration) {
    NodeConfig config;
    NodeRunState state = new_node_run_state(config, {});
    state.registered = state.plugins_synced = true;
    state.worker_limits = {1, 1, 1, 1};
    state.queue_lengths = {2, 2, 2, 2};
    state.connection_generation = 9;
    test::LogCapture log;
    switch_to_reconnect_loop("why", state, log.logger());
    EXPECT_FALSE(state.registered);
    EXPECT_FALSE(state.plugins_synced);
    EXPECT_EQ(state.worker_limits, WorkerTypeCounts{});
    EXPECT_EQ(state.queue_lengths, WorkerTypeCounts{});
    EXPECT_EQ(state.connection_generation, 9u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN why; switching to startup-style reconnect "
                                       "loop and retrying indefinitely"});
}

}  // namespace
}  // namespace vornu
