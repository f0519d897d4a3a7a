/*
 * Checks the auto-update parts of the version check loop: the backoff schedule, the wait after a
 * failed pass, and the handling of a pass where node and server versions differ. Side effects go
 * through VersionCheckHooks, which RecordingHooks replaces with recorders for sleeps, exits,
 * update runs and the running-worker count, so no test sleeps, exits or downloads.
 * handle_differing_pass logs the sync messages as errors first. It calls run_update only when the
 * environment gates, the server's autoUpdateNodes switch and the target text all allow it.
 * VersionCheckLoopState carries the failure count and the last target between passes.
 */
#include "node/node_management/prep_auto_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/auto_updates/dev_version_utils.h"
#include "core/auto_updates/updater_tracker.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// The wait is 10 s for up to 60 failures, then 10·2^(n−60) s, so 61 gives 20 and 68 gives 2560. 69
// would give 5120 and is capped at 3600, as is every larger n up to 4294967295.
TEST(VersionCheckBackoff, TenSecondsFor60PassesThenDoublingUpToAnHour) {
    struct Case {
        uint32_t n;
        int64_t seconds;
    };
    const Case cases[] = {{0, 10},    {1, 10},    {60, 10},    {61, 20},    {62, 40},
                          {63, 80},   {64, 160},  {65, 320},   {66, 640},   {67, 1280},
                          {68, 2560}, {69, 3600}, {123, 3600}, {124, 3600}, {4294967295u, 3600}};
    for (const auto& c : cases)
        EXPECT_EQ(version_check_backoff(c.n), std::chrono::seconds(c.seconds)) << c.n;
}

// The hooks of one test: waits, exits, update runs and the workers still running.
struct RecordingHooks {
    std::vector<milliseconds> waits;
    std::vector<int> exits;
    std::vector<std::string> updates;
    size_t runningWorkers = 0;
    // This default makes every update run fail unless a test replaces it.
    Status updateResult = make_error("download failed");

    VersionCheckHooks hooks() {
        VersionCheckHooks h;
        // Each lambda captures this, so the recorder must outlive any hooks it hands out.
        h.sleep = [this](milliseconds wait) { waits.push_back(wait); };
        h.exit = [this](int code) { exits.push_back(code); };
        h.run_update = [this](const RuntimePaths&, const Logger&, const ServerConnection&,
                              const std::string& target) {
            updates.push_back(target);
            return updateResult;
        };
        // Ignores the run state and returns whatever runningWorkers is set to.
        h.reap_and_count_workers = [this](NodeRunState&, const Logger&) { return runningWorkers; };
        return h;
    }
};

TEST(WaitAfterFailedPass, CountsWaitsAndWarnsPastThe60thPass) {
    test::LogCapture log;
    RecordingHooks recorder;
    const VersionCheckHooks hooks = recorder.hooks();
    VersionCheckLoopState loop;
    // The count is raised before the wait: 59 becomes 60, which still gets the base 10 s and no
    // warning. The next call gives 61, a 20 s wait and the first warning.
    loop.failures = 59;
    wait_after_failed_pass(loop, log.logger(), hooks);  // 60: base wait, silent
    wait_after_failed_pass(loop, log.logger(), hooks);  // 61
    // At the top of uint32 the count stops at 4294967295 instead of wrapping to 0, and both waits
    // are capped at an hour.
    loop.failures = 4294967294u;
    wait_after_failed_pass(loop, log.logger(), hooks);
    wait_after_failed_pass(loop, log.logger(), hooks);  // saturates
    EXPECT_EQ(loop.failures, 4294967295u);
    EXPECT_EQ(recorder.waits,
              (std::vector<milliseconds>{milliseconds(10000), milliseconds(20000),
                                         milliseconds(3600000), milliseconds(3600000)}));
    EXPECT_EQ(log.lines(),
              (Lines{"WARN [AutoUpdate] Backing off for 20s after 61 failed attempts",
                     "WARN [AutoUpdate] Backing off for 3600s after 4294967295 failed attempts",
                     "WARN [AutoUpdate] Backing off for 3600s after 4294967295 failed attempts"}));
}

// One differing pass of a node at 2.81.01 against a server at 2.82.01.
class DifferingPass : public testing::Test {
  protected:
    // Unsets the gate variables, so only what a test sets can close a gate.
    DifferingPass() {
        env.unset("VORNU_FLATPAK");
        env.unset("enableAutoUpdater");
        env.unset("inContainer");
        env.unset("enableDockerAutoUpdater");
        info.version = "2.82.01";
        info.autoUpdateNodes = true;
        sync.targetVersion = "2.82.01";
        // Every pass logs this message first, as kMismatch.
        sync.messages = {"Node version 2.81.01 does not match Server version 2.82.01"};
        sync.mismatch = true;
    }

    bool run() {
        const VersionCheckHooks hooks = recorder.hooks();
        const VersionCheckScope scope{connection, paths, log.logger(), runState, hooks};
        return handle_differing_pass(sync, info, loop, scope);
    }

    test::EnvGuard env;
    test::LogCapture log;
    RecordingHooks recorder;
    ServerConnection connection;
    RuntimePaths paths;
    RunStateHandle runState = share_run_state(NodeRunState{});
    ServerVersionInfo info;
    VersionSyncResult sync;
    VersionCheckLoopState loop;
};

const std::string kMismatch = "ERROR Node version 2.81.01 does not match Server version 2.82.01";

TEST_F(DifferingPass, ClosedGatesWarnAndEndTheProcess) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string warning;
    };
    const std::string docker =
        "WARN Auto update not supported in Docker. You can enable it by setting the environment "
        "variable \"enableDockerAutoUpdater\" to \"true\" but this is not recommended for "
        "production systems. Environment variable is currently set to: ";
    // Gates that close: VORNU_FLATPAK set to TRUE or 1, whose warning wins over enableAutoUpdater;
    // enableAutoUpdater set exactly to false; and inContainer true unless enableDockerAutoUpdater
    // is exactly true, with an unset value shown as undefined. Each one makes the pass exit with
    // code 1 and return false.
    const Case cases[] = {
        {{{"VORNU_FLATPAK", "TRUE"}},
         "WARN Auto update disabled in Flatpak. Use Flatpak to update Vornu."},
        {{{"VORNU_FLATPAK", "1"}, {"enableAutoUpdater", "false"}},
         "WARN Auto update disabled in Flatpak. Use Flatpak to update Vornu."},
        {{{"enableAutoUpdater", "false"}},
         "WARN Auto update disabled by environment variable \"enableAutoUpdater\". Environment "
         "variable is currently set to: \"false\""},
        {{{"inContainer", "true"}}, docker + "\"undefined\""},
        {{{"inContainer", "true"}, {"enableDockerAutoUpdater", "TRUE"}}, docker + "\"TRUE\""},
    };
    for (const auto& c : cases) {
        // A guard, log and recorder for each case, so no case sees another's settings or lines.
        test::EnvGuard caseEnv;
        for (const auto& [name, value] : c.env)
            caseEnv.set(name, value);
        test::LogCapture caseLog;
        RecordingHooks caseRecorder;
        const VersionCheckHooks hooks = caseRecorder.hooks();
        const VersionCheckScope scope{connection, paths, caseLog.logger(), runState, hooks};

        EXPECT_FALSE(handle_differing_pass(sync, info, loop, scope)) << c.warning;
        EXPECT_EQ(caseRecorder.exits, std::vector<int>{1}) << c.warning;
        EXPECT_TRUE(caseRecorder.updates.empty());
        EXPECT_EQ(caseLog.lines(), (Lines{kMismatch, c.warning}));
    }
}

TEST_F(DifferingPass, OpenGatesLetTheUpdateRun) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
    };
    // The comparisons are case-sensitive: False, yes and True do not match. A lowercase true for
    // enableDockerAutoUpdater reopens the Docker gate.
    const Case cases[] = {
        {{{"enableAutoUpdater", "False"}}},
        {{{"enableAutoUpdater", "true"}, {"VORNU_FLATPAK", "yes"}}},
        {{{"inContainer", "true"}, {"enableDockerAutoUpdater", "true"}}},
        {{{"inContainer", "True"}}},
    };
    for (const auto& c : cases) {
        test::EnvGuard caseEnv;
        for (const auto& [name, value] : c.env)
            caseEnv.set(name, value);
        RecordingHooks caseRecorder;
        const VersionCheckHooks hooks = caseRecorder.hooks();
        const VersionCheckScope scope{connection, paths, log.logger(), runState, hooks};
        EXPECT_TRUE(handle_differing_pass(sync, info, loop, scope));
        EXPECT_TRUE(caseRecorder.exits.empty());
        EXPECT_EQ(caseRecorder.updates, std::vector<std::string>{"2.82.01"});
    }
}

TEST_F(DifferingPass, ServerWithoutAutoUpdateMakesTheNodeWait) {
    info.autoUpdateNodes = false;
    EXPECT_TRUE(run());
    // Instead of exiting, the node sets version_mismatch, under which worker-limit replies are not
    // applied.
    EXPECT_TRUE(lock_run_state(runState)->version_mismatch);
    EXPECT_TRUE(recorder.updates.empty());
    EXPECT_TRUE(recorder.exits.empty());
    EXPECT_EQ(log.lines(), (Lines{kMismatch,
                                  "ERROR Auto updating non-Docker Nodes is not enabled, you can "
                                  "enable this on the Options tab in Vornu"}));
}

TEST_F(DifferingPass, FailedUpdateRunIsReportedTwice) {
    // With no workers running, run_update gets the target. Its error is logged once with the
    // [AutoUpdate] prefix and once bare.
    EXPECT_TRUE(run());
    EXPECT_EQ(recorder.updates, std::vector<std::string>{"2.82.01"});
    EXPECT_EQ(
        log.lines(),
        (Lines{kMismatch, "INFO Attempting to auto update node",
               "INFO [AutoUpdate] Updating to 2.82.01", "INFO Preparing for auto update",
               "INFO No workers running, auto updating node",
               "ERROR [AutoUpdate] Update failed: download failed", "ERROR download failed"}));
}

TEST_F(DifferingPass, UpdateRunThatComesBackWithWorkersStillRunning) {
    // Two running workers make the pass log Forcing node update instead of the no-workers line. A
    // successful run that returns means no restart happened, and this is warned twice.
    recorder.runningWorkers = 2;
    recorder.updateResult = {};
    EXPECT_TRUE(run());
    EXPECT_EQ(log.lines(), (Lines{kMismatch, "INFO Attempting to auto update node",
                                  "INFO [AutoUpdate] Updating to 2.82.01",
                                  "INFO Preparing for auto update", "WARN Forcing node update",
                                  "WARN [AutoUpdate] Update completed but process did not restart",
                                  "WARN [AutoUpdate] Update did not result in restart"}));
}

// The update run refused because a hand-over was under way, and the node
// logged the update as completed.
TEST_F(DifferingPass, ARefusedUpdateRunWasLoggedAsCompleted) {
    // The updater tracker is shared state: it is reset, marked as restarting, and reset again at
    // the end, so later tests start from a reset tracker.
    UpdaterTracker before;
    ASSERT_TRUE(reset_updater_tracker(before, false));
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    VersionCheckHooks hooks = recorder.hooks();
    hooks.run_update = VersionCheckHooks{}.run_update;  // the real update run
    const VersionCheckScope scope{connection, paths, log.logger(), runState, hooks};
    EXPECT_TRUE(handle_differing_pass(sync, info, loop, scope));
    EXPECT_EQ(log.count("ERROR [AutoUpdate] Update failed: Cannot do update: Restart in progress"),
              1u);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Update completed"), std::string::npos) << line;
    ASSERT_TRUE(reset_updater_tracker(before, false));
}

TEST_F(DifferingPass, UnsafeTargetIsRefusedBeforeTheUpdateRun) {
    // Path separators, parent references and a trailing space are each refused by
    // check_target_version_text before any update run.
    for (const std::string target : {"../../evil", "2.82.01/x", "2.82.01 ", "a..b"}) {
        test::LogCapture caseLog;
        RecordingHooks caseRecorder;
        sync.targetVersion = target;
        // Resetting the loop state means each target starts with no failure count and no last
        // target.
        loop = {};
        const VersionCheckHooks hooks = caseRecorder.hooks();
        const VersionCheckScope scope{connection, paths, caseLog.logger(), runState, hooks};
        EXPECT_TRUE(handle_differing_pass(sync, info, loop, scope)) << target;
        EXPECT_TRUE(caseRecorder.updates.empty()) << target;
        // The same checker supplies the refusal text, which is logged with and without the prefix.
        const std::string refusal = check_target_version_text(target).error();
        EXPECT_EQ(caseLog.lines(), (Lines{kMismatch, "ERROR [AutoUpdate] Update failed: " + refusal,
                                          "ERROR " + refusal}));
    }
}

TEST_F(DifferingPass, ChangedTargetResetsTheFailureCount) {
    info.autoUpdateNodes = false;
    loop.failures = 70;
    // The target matches the sync's, so the count of 70 carries over.
    loop.lastTarget = "2.82.01";
    EXPECT_TRUE(run());
    EXPECT_EQ(loop.failures, 70u);  // same target: nothing reset

    // A different target resets failures to 0, records the new target as lastTarget and logs the
    // change once.
    sync.targetVersion = "dev_2.83.01_x";
    EXPECT_TRUE(run());
    EXPECT_EQ(loop.failures, 0u);
    EXPECT_EQ(loop.lastTarget, "dev_2.83.01_x");
    EXPECT_EQ(log.count("INFO [AutoUpdate] Target changed from 2.82.01 to dev_2.83.01_x, "
                        "resetting backoff"),
              1u);
}

}  // namespace
}  // namespace vornu
