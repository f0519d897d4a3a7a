#include "node/auto_updates/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/auto_updates/updater_tracker.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// A target the update check refuses before any request.
constexpr const char* kUnsafeTarget = "../../etc";

TEST(RunUpdateAttempts, ThreeFailedAttemptsWaitResetAndReturnTheLastError) {
    test::FakeServerSession server;
    test::FakeVersionStore store{server};
    store.serve_index({"2.82.01"});
    test::UpdateRig rig;
    UpdateRunOptions options;
    options.updateServiceUrl = store.service_url();
    UpdaterTracker idle;
    ASSERT_TRUE(reset_updater_tracker(idle, false));
    std::vector<bool> inProgress;
    rig.on_pause = [&](milliseconds) {
        inProgress.push_back(get_updater_tracker().UpdateCheckInProgress);
        // Left by the attempt; the reset after the pause clears it.
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReadyVersion, "2.82.01"));
    };
    auto result = run_update_attempts(rig.context, kUnsafeTarget, options);
    ASSERT_FALSE(result.ok());
    const std::string error = result.error();
    EXPECT_TRUE(error.starts_with("Refusing target version")) << error;
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>(3, milliseconds(3000)));
    EXPECT_EQ(inProgress, std::vector<bool>(3, true));
    EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
    EXPECT_EQ(rig.context.trackerCache, UpdaterTracker{});
    EXPECT_EQ(rig.log.lines(),
              (Lines{"INFO [AutoUpdate] Starting update process", "INFO [AutoUpdate] Attempt 1/3",
                     "ERROR [AutoUpdate] Attempt 1/3 failed", "INFO [AutoUpdate] Attempt 2/3",
                     "ERROR [AutoUpdate] Attempt 2/3 failed", "INFO [AutoUpdate] Attempt 3/3",
                     "ERROR [AutoUpdate] Attempt 3/3 failed",
                     "ERROR [AutoUpdate] Update failed after 3 attempts: " + error,
                     "INFO [AutoUpdate] Update process finished"}));
}

TEST(RunUpdateAttempts, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool lockHeld;
        std::optional<std::string> gate;
        Lines lines;
    };
    const Case cases[] = {
        {"another validation",
         true,
         std::nullopt,
         {"INFO [AutoUpdate] Starting update process",
          "WARN [AutoUpdate] Another check is in progress",
          "WARN [AutoUpdate] Cannot do update: Another check is in progress"}},
        {"closed gate",
         false,
         "gate closed",
         {"INFO [AutoUpdate] Starting update process", "WARN [AutoUpdate] gate closed",
          "WARN [AutoUpdate] Cannot do update: gate closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig rig;
        UpdaterTracker idle;
        ASSERT_TRUE(reset_updater_tracker(idle, false));
        rig.context.updateLockHeld = c.lockHeld;
        UpdateRunOptions options;
        options.closedGate = [&] { return c.gate; };
        auto result = run_update_attempts(rig.context, kUnsafeTarget, options);
        ASSERT_TRUE(result.ok());
        EXPECT_FALSE(result.value());
        EXPECT_EQ(rig.log.lines(), c.lines);
        EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
        EXPECT_TRUE(rig.pauses.empty());
    }
}

}  // namespace
}  // namespace vornu
