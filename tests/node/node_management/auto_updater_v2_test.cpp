#include "node/node_management/auto_updater_v2.h"

#include <gtest/gtest.h>

#include "core/auto_updates/updater_tracker.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using Lines = std::vector<std::string>;

// Each refusal leaves the tracker as it was and asks nothing of the server.
TEST(RunUpdateProcess, ARefusedRunSaysWhyAndChangesNothing) {
    struct Case {
        const char* name;
        bool restart;
        bool updateCheck;
        std::vector<std::pair<const char*, const char*>> env;
        std::string reason;
    };
    const std::string docker =
        "Auto update not supported in Docker. You can enable it by setting the environment "
        "variable \"enableDockerAutoUpdater\" to \"true\" but this is not recommended for "
        "production systems. Environment variable is currently set to: \"undefined\"";
    const std::string disabled =
        "Auto update disabled by environment variable \"enableAutoUpdater\". Environment "
        "variable is currently set to: \"false\"";
    const Case cases[] = {
        {"restart", true, false, {}, "Restart in progress"},
        {"update run", false, true, {}, "Update check in progress"},
        {"both flags", true, true, {}, "Update check in progress"},
        // The last check that holds wins.
        {"disabled", true, false, {{"enableAutoUpdater", "false"}}, disabled},
        {"docker", false, false, {{"enableAutoUpdater", "false"}, {"inContainer", "true"}}, docker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvGuard env;
        for (const char* name :
             {"VORNU_FLATPAK", "enableAutoUpdater", "inContainer", "enableDockerAutoUpdater"})
            env.unset(name);
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        UpdaterTracker before;
        ASSERT_TRUE(reset_updater_tracker(before, false));
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, c.restart));
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateCheckInProgress, c.updateCheck));
        before = get_updater_tracker();

        test::LogCapture log;
        const Status result =
            run_update_process(RuntimePaths{}, log.logger(), ServerConnection{}, "2.82.01");
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(log.lines(), (Lines{"INFO [AutoUpdate] Starting update process",
                                      "WARN [AutoUpdate] " + c.reason,
                                      "WARN [AutoUpdate] Cannot do update: " + c.reason}));
        EXPECT_EQ(get_updater_tracker(), before);
    }
}

TEST(RunRestartRequest, AHandOverInProgressRefusesTheRestart) {
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    test::LogCapture log;
    const Status result =
        run_restart_request(RuntimePaths{}, log.logger(), ServerConnection{}, "restart");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to restart");
    EXPECT_EQ(
        log.lines(),
        (Lines{"WARN [AutoUpdate] Restart already in progress, cannot spawn update script."}));
    EXPECT_TRUE(get_updater_tracker().RestartInProgress);
}

}  // namespace
}  // namespace vornu
