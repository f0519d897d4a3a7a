/*
 * Exercises the updater's step lists and the runner that executes them. build_update_steps,
 * build_launcher_steps and apply_update_step produce AutoUpdaterStep records that run_update_steps
 * walks in order. Each step gets up to ten attempts. Between attempts the runner logs a retry
 * warning and pauses for the step's retryDelay. test::UpdateRig records each pause and calls
 * on_pause at it, so tests change the filesystem between attempts and then check the exact log
 * lines and pause list.
 */
#include "node/auto_updates/update_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/auto_updates/update_paths.h"
#include "tests/support/fake_server.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Builds the warnings a step at a 1-based list position logs before attempts 1..count, each out of
// ten; retry_lines(3, 1) gives "WARN [AutoUpdate] Step 3 retry 1/10".
std::vector<std::string> retry_lines(size_t position, int count) {
    std::vector<std::string> lines;
    for (int attempt = 1; attempt <= count; ++attempt)
        lines.push_back("WARN [AutoUpdate] Step " + std::to_string(position) + " retry " +
                        std::to_string(attempt) + "/10");
    return lines;
}

// Only the name is set; every other field keeps the struct's defaults.
AutoUpdaterStep step_named(const std::string& name) {
    AutoUpdaterStep step;
    step.name = name;
    return step;
}

TEST(UpdateStepLists, NamesOrderAndSettings) {
    const std::vector<std::string> expected{
        "initializeUpdatePaths", "ensureBaseDirectories",     "cleanupPreviousArtifacts",
        "downloadUpdateArchive", "finalizeDownloadArchive",   "unpackArchive",
        "promoteNewBuild",       "ensureLauncherDirectories", "prepareLauncherExe",
        "prepareLauncherScript", "setExecutablePermissions",  "finalizeSetup"};
    const auto steps = build_update_steps("ready");
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(steps[i].name, expected[i]);
        EXPECT_EQ(steps[i].retryDelay, milliseconds(500));
        EXPECT_TRUE(steps[i].failsUpdate);
        // Only the last step, finalizeSetup, carries the payload and skips verification; every
        // earlier step verifies and fails on a failed check.
        const bool last = i + 1 == steps.size();
        EXPECT_EQ(steps[i].verify, !last);
        EXPECT_EQ(steps[i].verifyFailsStep, !last);
        EXPECT_EQ(steps[i].payload, last ? std::optional<std::string>("ready") : std::nullopt);
    }
    const auto launcher = build_launcher_steps();
    // Indices 7 to 10 are ensureLauncherDirectories through setExecutablePermissions, so the
    // launcher list is that slice with equal settings.
    EXPECT_EQ(launcher, std::vector<AutoUpdaterStep>(steps.begin() + 7, steps.begin() + 11));
    const AutoUpdaterStep apply = apply_update_step();
    EXPECT_EQ(apply.name, "applyUpdate");
    EXPECT_EQ(apply.retryDelay, milliseconds(5000));
    EXPECT_TRUE(apply.failsUpdate);
    EXPECT_FALSE(apply.verify || apply.verifyFailsStep || apply.payload);
}

TEST(RunUpdateSteps, AnEmptyListSucceedsSilently) {
    test::UpdateRig rig;
    // An empty list runs nothing, so no log line and no pause are recorded.
    EXPECT_TRUE(run_update_steps({}, rig.context, true).ok());
    EXPECT_TRUE(rig.log.lines().empty());
    EXPECT_TRUE(rig.pauses.empty());
}

TEST(RunUpdateSteps, AnUnknownStepFailsEveryAttempt) {
    for (const bool failsUpdate : {true, false}) {
        SCOPED_TRACE(failsUpdate);
        test::UpdateRig rig;
        AutoUpdaterStep unknown = step_named("swapBuilds");
        unknown.failsUpdate = failsUpdate;
        unknown.retryDelay = milliseconds(700);

        EXPECT_EQ(execute_update_step(rig.context, unknown, true).error(),
                  "Unknown auto updater step: swapBuilds");
        const Status result = run_update_steps({unknown}, rig.context, true);
        // With failsUpdate, ten failed attempts leave nine retry lines and nine pauses, then one
        // ERROR line. Without it, each of the ten attempts is followed by a retry line and a
        // pause, and the result is still ok.
        std::vector<std::string> expected = retry_lines(1, failsUpdate ? 9 : 10);
        if (failsUpdate) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "Step \"swapBuilds\" failed after 10 attempts");
            expected.push_back("ERROR [AutoUpdate] Step \"swapBuilds\" failed after 10 attempts");
        } else {
            EXPECT_TRUE(result.ok());
        }
        EXPECT_EQ(rig.log.lines(), expected);
        EXPECT_EQ(rig.pauses, std::vector<milliseconds>(failsUpdate ? 9 : 10, milliseconds(700)));
    }
}

TEST(RunUpdateSteps, AStepThatFailsOnceIsRetriedAfterItsDelay) {
    test::UpdateRig rig;
    const UpdatePaths paths = build_update_paths(rig.paths);
    // No launcher copy yet: the first attempt fails, the pause provides one.
    rig.on_pause = [&](milliseconds) {
        // The pause supplies the missing launcher file, so the second attempt succeeds: one retry
        // line, one 500 ms pause, and mode 0755 on the file.
        fs::create_directories(paths.launcherDir);
        std::ofstream(paths.launcherExePath) << "runtime";
    };
    const Status result =
        run_update_steps({step_named("setExecutablePermissions")}, rig.context, true);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(rig.log.lines(), retry_lines(1, 1));
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>{milliseconds(500)});
    EXPECT_EQ(fs::status(paths.launcherExePath).permissions(), fs::perms(0755));
}

// setExecutablePermissions on a launcher path that leads to a folder: the
// body succeeds (the folder takes the mode), its check does not.
class LauncherThroughALink : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(paths.launcherDir);
        fs::create_directories(rig.root() / "folder");
        // The launcher path becomes a link to a folder, so the mode change lands on the folder and
        // the step's body succeeds.
        fs::create_symlink(rig.root() / "folder", paths.launcherExePath);
    }
    test::UpdateRig rig;
    UpdatePaths paths = build_update_paths(rig.paths);
};

TEST_F(LauncherThroughALink, ACheckPassingAtItsThirdTryPausesTwice) {
    rig.on_pause = [&](milliseconds) {
        // Acts only at the first pause, which is already recorded when the hook runs. It swaps the
        // folder for a regular file with mode 0700, and the check passes at its third try after
        // two pauses.
        if (rig.pauses.size() != 1) return;
        fs::remove(rig.root() / "folder");
        std::ofstream(rig.root() / "folder") << "runtime";
        fs::permissions(rig.root() / "folder", fs::perms(0700));
    };
    ASSERT_TRUE(run_update_steps({step_named("setExecutablePermissions")}, rig.context, true).ok());
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>(2, milliseconds(500)));
    EXPECT_TRUE(rig.log.lines().empty());
}

TEST_F(LauncherThroughALink, ACheckThatNeverPasses) {
    for (const bool verifyFailsStep : {true, false}) {
        SCOPED_TRACE(verifyFailsStep);
        // Pauses and the log file are cleared so each loop round counts only its own.
        rig.pauses.clear();
        fs::remove(rig.log.logger().path);
        AutoUpdaterStep step = step_named("setExecutablePermissions");
        step.verifyFailsStep = verifyFailsStep;
        const Status result = run_update_steps({step}, rig.context, true);
        if (!verifyFailsStep) {
            // Ten tries, ten pauses, and the attempt counts as done.
            EXPECT_TRUE(result.ok());
            EXPECT_EQ(rig.pauses, std::vector<milliseconds>(10, milliseconds(500)));
            EXPECT_TRUE(rig.log.lines().empty());
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Step \"setExecutablePermissions\" failed after 10 attempts");
        const std::string verification =
            "ERROR [AutoUpdate] Verification for step \"setExecutablePermissions\" failed after "
            "10 attempts";
        std::vector<std::string> expected;
        for (int attempt = 1; attempt <= 10; ++attempt) {
            expected.push_back(verification);
            // Every attempt logs its verification error; a retry line for the next attempt
            // follows, except after the tenth.
            if (attempt < 10) expected.push_back(retry_lines(1, attempt).back());
        }
        expected.push_back(
            "ERROR [AutoUpdate] Step \"setExecutablePermissions\" failed after 10 attempts");
        EXPECT_EQ(rig.log.lines(), expected);
        // Nine 500 ms pauses per attempt, and the step's delay between attempts.
        EXPECT_EQ(rig.pauses.size(), 10u * 9u + 9u);
    }
}

TEST(RunUpdateSteps, PositionsCountWithinTheListGiven) {
    test::UpdateRig rig;
    const UpdatePaths paths = build_update_paths(rig.paths);
    // A file where the staging folder belongs, and no update script yet:
    // the first and the third launcher step fail once each.
    std::ofstream(paths.stagingDir) << "in the way";
    const fs::path script = paths.sourceScriptPath;
    // Moving the update script away makes prepareLauncherScript, third in the launcher list, fail
    // once.
    fs::rename(script, rig.root() / "script.js");
    rig.on_pause = [&](milliseconds) {
        // The first pause clears the file blocking the staging folder; the second puts the script
        // back.
        if (rig.pauses.empty()) {
            fs::remove(paths.stagingDir);
        } else {
            fs::rename(rig.root() / "script.js", script);
        }
    };
    const Status result = run_update_steps(build_launcher_steps(), rig.context, true);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(rig.log.lines(),
              (std::vector<std::string>{retry_lines(1, 1)[0], retry_lines(3, 1)[0]}));
}

TEST(RunUpdateSteps, ApplyUpdateWaitsFiveSecondsBetweenAttempts) {
    test::UpdateRig rig;
    test::FakeServerSession server;
    server.set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::object()}});
    // Every cruddb POST gets an empty object as its body.
    rig.context.serverClient = parse_server_url(server.base_url(), "key").value();
    // A runtime that cannot be executed: every hand-over fails.
    rig.dir.write_file("exec/Vornu_Node/runtime/Vornu_Node_Runtime",
                       "\x7f"
                       "ELF broken");
    const Status result = run_update_steps({apply_update_step()}, rig.context, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Step \"applyUpdate\" failed after 10 attempts");
    // Ten failed hand-overs leave nine 5000 ms pauses and no updater process in the context.
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>(9, milliseconds(5000)));
    EXPECT_FALSE(rig.context.updaterProcess);
}

}  // namespace
}  // namespace vornu
