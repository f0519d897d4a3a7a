/*
 * Tests `check_heartbeat_watchdog` and the looping `run_heartbeat_watchdog` on a ready node, so
 * any heartbeat the watchdog triggers shows up as a relay that `relays()` counts. A beat 180 s old
 * and a heartbeat still running are both left alone. A beat over three minutes old makes the
 * watchdog run a heartbeat, log the gap in whole seconds and restamp `last_heartbeat`. The loop
 * test replaces the sleep hook to move the clock and stop after five pauses.
 */
#include "node/node_management/heartbeat_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "node/node_management/update_node_relay.h"
#include "tests/support/fake_server.h"
#include "tests/support/heartbeat_rig.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;
using test::HeartbeatRig;

// The node is registered and synced, so a heartbeat the watchdog runs shows
// up at the server as a relay.
class Watchdog : public ::testing::Test {
  protected:
    Watchdog() : rig(server.base_url()) {
        server.set_reply("POST", NODE_RELAY_PATH, Json{{"status", 200}, {"body", "ok"}});
        server.set_reply("POST", "/api/v2/poll-worker-limits",
                         Json{{"status", 200}, {"body", "{}"}});
        rig.make_ready();
    }
    // Adds one for each recorded request whose path is the relay path; the comparison's bool
    // counts as 0 or 1.
    size_t relays() {
        size_t count = 0;
        for (const auto& request : server.requests())
            count += request.at("path") == NODE_RELAY_PATH;
        return count;
    }

    FakeServerSession server;
    HeartbeatRig rig;
};

TEST_F(Watchdog, LeavesARecentHeartbeatAlone) {
    // At 180 s since the last beat the heartbeat still counts as recent.
    rig.clock.advance(180s);
    EXPECT_FALSE(check_heartbeat_watchdog(rig.context));
    EXPECT_EQ(relays(), 0u);
    EXPECT_TRUE(rig.log.lines().empty());
}

TEST_F(Watchdog, LeavesARunningHeartbeatAloneHoweverOld) {
    rig.context.heartbeat_running->store(true);
    rig.clock.advance(600s);
    EXPECT_FALSE(check_heartbeat_watchdog(rig.context));
    EXPECT_EQ(relays(), 0u);
    EXPECT_TRUE(rig.log.lines().empty());
}

TEST_F(Watchdog, RunsAHeartbeatWhenTheLastIsStale) {
    // The log shows 185s for a 185.9 s gap, so the fraction is dropped.
    rig.clock.advance(185s + 900ms);
    const auto now = rig.clock.now();
    EXPECT_TRUE(check_heartbeat_watchdog(rig.context));
    EXPECT_EQ(rig.log.lines().at(0),
              "ERROR Heartbeat watchdog: no heartbeat for 185s, triggering heartbeat loop");
    EXPECT_EQ(relays(), 1u);
    // The triggered heartbeat restamps the last beat with the current clock.
    EXPECT_EQ(rig.context.last_heartbeat->get(), now);
    EXPECT_FALSE(rig.context.heartbeat_running->load());
    // Fresh again: the next wake does nothing.
    rig.clock.advance(120s);
    EXPECT_FALSE(check_heartbeat_watchdog(rig.context));
    EXPECT_EQ(relays(), 1u);
}

// Thrown from the sleep hook to leave a loop that otherwise never returns.
struct StopWatchdog {};

TEST_F(Watchdog, ThreadWakesEvery120sAndFiresOnlyWhenTheMainLoopStopped) {
    std::vector<std::chrono::milliseconds> pauses;
    int wakes = 0;
    rig.context.hooks.sleep = [&](std::chrono::milliseconds pause) {
        pauses.push_back(pause);
        // The fifth call throws before moving the clock, so five pauses are recorded but only four
        // periods pass.
        if (++wakes > 4) throw StopWatchdog{};
        rig.clock.advance(pause);
        // The main loop keeps beating during the first two periods.
        if (wakes <= 2) rig.context.last_heartbeat->set(rig.clock.now() - 10s);
    };
    EXPECT_THROW(run_heartbeat_watchdog(rig.context), StopWatchdog);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, 120000ms));
    // Wake 3: 130 s since the last beat; wake 4: 250 s, so it fires once.
    EXPECT_EQ(
        rig.log.count("ERROR Heartbeat watchdog: no heartbeat for 250s, triggering heartbeat loop"),
        1u);
    EXPECT_EQ(relays(), 1u);
}

}  // namespace
}  // namespace vornu
