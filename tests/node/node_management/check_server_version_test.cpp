/*
 * Tests the guarded server version check for a node at 2.81.01 against a fake server that returns
 * queued replies first and then a fixed reply. A pass posts the version request, stores the
 * server's texts and compares version and build. On a mismatch or a failed request it logs, may
 * try an auto update, and waits before passing again, until a pass matches. The hooks record waits
 * and process exits instead of performing them. The onWait callback lets a test read shared state
 * during a wait, block there, or throw. The tests cover the back-off after many failed attempts,
 * the guard flags that refuse overlapping checks, and the HTTP 409 and disabled-updater paths,
 * which run in a child process and end with exit code 1.
 */
#include "node/node_management/check_server_version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/auto_updates/dev_version_utils.h"
#include "core/auto_updates/updater_tracker.h"
#include "node/node_management/version_check_request.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using test::FakeServerSession;
using Lines = std::vector<std::string>;

// The node's own build date: a reply carrying it matches, and any other build date is logged as a
// build mismatch.
const std::string kNodeDate = "2026_06_26T06_35_40z";

// Keys in extra are added to the body next to version and overwrite it if repeated; the status is
// always 200.
Json version_reply(const std::string& version, const Json& extra = Json::object()) {
    Json body = {{"version", version}};
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    return {{"status", 200}, {"body", body}};
}

// A node at 2.81.01 checking against one fake server; waits are recorded,
// not slept, and a process end is recorded instead of happening.
class VersionCheck : public testing::Test {
  protected:
    VersionCheck() {
        // These variables steer the auto-update gate, so they are cleared to keep the host
        // environment from changing the outcome.
        for (const char* name :
             {"VORNU_FLATPAK", "enableAutoUpdater", "inContainer", "enableDockerAutoUpdater"})
            env.unset(name);
        auto parsed = parse_server_url(server.base_url(), "key");
        EXPECT_TRUE(parsed);
        connection = *parsed;
        config.nodeID = "node-1";
        hooks.sleep = [this](milliseconds wait) {
            waits.push_back(wait);
            // Runs inside each wait, so a test sees the state exactly as it stands between passes.
            if (onWait) onWait();
        };
        // Recording the exit keeps the test process alive; the exit subclass swaps in the real
        // exit.
        hooks.exit = [this](int code) { exits.push_back(code); };
    }

    Status check() {
        return run_version_check_guarded(connection, config, paths, log.logger(), runState, hooks);
    }

    test::EnvGuard env;
    FakeServerSession server;
    test::LogCapture log;
    ServerConnection connection;
    NodeConfig config;
    RuntimePaths paths;
    RunStateHandle runState = share_run_state(NodeRunState{});
    VersionCheckHooks hooks;
    std::vector<milliseconds> waits;
    std::vector<int> exits;
    std::function<void()> onWait;
};

// The version is stored as received, spaces included, while build date and required version are
// trimmed; the padded version still matches 2.81.01.
TEST_F(VersionCheck, MatchingServerReturnsAndStoresItsTextsTrimmed) {
    server.set_reply("POST", VERSION_CHECK_PATH,
                     version_reply(" 2.81.01 ", {{"buildDate", " " + kNodeDate + "\t"},
                                                 {"requiredVersion", " latest "}}));
    // Set beforehand to show that a matching pass clears it.
    lock_run_state(runState)->version_mismatch = true;

    ASSERT_TRUE(check());

    auto state = lock_run_state(runState);
    EXPECT_EQ(state->server_version, " 2.81.01 ");
    EXPECT_EQ(state->server_build_date, kNodeDate);
    EXPECT_EQ(state->server_required_version, "latest");
    EXPECT_FALSE(state->version_mismatch);
    EXPECT_FALSE(state->version_check_running);
    // A matching first pass ends the check with no wait.
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(log.lines(), (Lines{"INFO Checking Server version",
                                  "INFO Node version 2.81.01 matches Server version  2.81.01 "}));
}

// A version mismatch and then a build-only mismatch both count as differing passes, and each is
// followed by a 10 s wait with the mismatch flag set.
TEST_F(VersionCheck, DifferingPassSetsTheMismatchFlagUntilAMatchingPass) {
    server.queue_replies("POST", VERSION_CHECK_PATH,
                         {version_reply("2.82.01"),
                          version_reply("2.81.01", {{"buildDate", "2026_07_01T00_00_00z"}})});
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
    std::vector<bool> mismatchWhileWaiting;
    // Captures the flag during each wait.
    onWait = [&] { mismatchWhileWaiting.push_back(lock_run_state(runState)->version_mismatch); };

    ASSERT_TRUE(check());

    EXPECT_EQ(mismatchWhileWaiting, (std::vector<bool>{true, true}));
    EXPECT_FALSE(lock_run_state(runState)->version_mismatch);
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(10000), milliseconds(10000)}));
    const std::string notEnabled =
        "ERROR Auto updating non-Docker Nodes is not enabled, you can enable this on the Options "
        "tab in Vornu";
    EXPECT_EQ(log.lines(),
              (Lines{"INFO Checking Server version",
                     "ERROR Node version 2.81.01 does not match Server version 2.82.01", notEnabled,
                     "INFO Checking Server version",
                     "ERROR Node build " + kNodeDate +
                         " does not match Server build 2026_07_01T00_00_00z",
                     // A build mismatch targets the server's (own) version.
                     "INFO [AutoUpdate] Target changed from 2.82.01 to 2.81.01, resetting backoff",
                     notEnabled, "INFO Checking Server version",
                     "INFO Node version 2.81.01 matches Server version 2.81.01"}));
}

// An HTTP 500 and a blank version both fail the pass; the stored server version stays "kept"
// during the waits, so a failed pass writes nothing.
TEST_F(VersionCheck, FailedPassesAreLoggedAndRetriedAfterTheWait) {
    server.queue_replies("POST", VERSION_CHECK_PATH,
                         {{{"status", 500}, {"body", "down"}}, version_reply(" ")});
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
    lock_run_state(runState)->server_version = "kept";
    std::vector<std::string> storedWhileWaiting;
    onWait = [&] { storedWhileWaiting.push_back(lock_run_state(runState)->server_version); };

    ASSERT_TRUE(check());

    EXPECT_EQ(storedWhileWaiting, (Lines{"kept", "kept"}));
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(10000), milliseconds(10000)}));
    EXPECT_EQ(log.lines(),
              (Lines{"INFO Checking Server version", "ERROR Server returned HTTP 500: down",
                     "INFO Checking Server version", "ERROR Failed to get Server version",
                     "INFO Checking Server version",
                     "INFO Node version 2.81.01 matches Server version 2.81.01"}));
}

// There are 61 replies differing with target 2.82.01. The first 60 waits are 10 s; the 61st is 20
// s with a back-off warning. The next reply changes the target to 2.83.01 and resets the wait to
// 10 s. The final matching pass adds no wait, for 62 waits in total.
TEST_F(VersionCheck, BackOffGrowsAfter60PassesAndATargetChangeResetsIt) {
    server.queue_replies("POST", VERSION_CHECK_PATH,
                         std::vector<Json>(61, version_reply("2.82.01")));
    server.queue_replies("POST", VERSION_CHECK_PATH, {version_reply("2.83.01")});
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));

    ASSERT_TRUE(check());

    ASSERT_EQ(waits.size(), 62u);
    for (size_t i = 0; i < 60; ++i)
        EXPECT_EQ(waits[i], milliseconds(10000)) << i;
    EXPECT_EQ(waits[60], milliseconds(20000));
    EXPECT_EQ(waits[61], milliseconds(10000));
    EXPECT_EQ(log.count("WARN [AutoUpdate] Backing off for 20s after 61 failed attempts"), 1u);
    EXPECT_EQ(log.count("INFO [AutoUpdate] Target changed from 2.82.01 to 2.83.01, resetting "
                        "backoff"),
              1u);
}

// An update run that returns did not restart the node: a run that ended
// without an error gets two warnings, a failed one its error twice; the
// check goes on either way.
TEST_F(VersionCheck, AnUpdateRunThatReturnsIsReported) {
    // With autoUpdateNodes on and no workers running, the differing pass goes straight to the
    // update run.
    const Lines head{"INFO Checking Server version",
                     "ERROR Node version 2.81.01 does not match Server version 2.82.01",
                     "INFO Attempting to auto update node",
                     "INFO [AutoUpdate] Updating to 2.82.01",
                     "INFO Preparing for auto update",
                     "INFO No workers running, auto updating node"};
    const Lines tail{"INFO Checking Server version",
                     "INFO Node version 2.81.01 matches Server version 2.81.01"};
    struct Case {
        Status run;
        Lines lines;
    };
    const Case cases[] = {
        {Status{},
         {"WARN [AutoUpdate] Update completed but process did not restart",
          "WARN [AutoUpdate] Update did not result in restart"}},
        {make_error("Step \"downloadArchive\" failed after 10 attempts"),
         {"ERROR [AutoUpdate] Update failed: Step \"downloadArchive\" failed after 10 attempts",
          "ERROR Step \"downloadArchive\" failed after 10 attempts"}},
    };
    // Each case gets a fresh log, wait list and reply queue, so the cases do not see each other's
    // passes.
    for (const Case& c : cases) {
        test::LogCapture caseLog;
        waits.clear();
        server.clear_replies();
        server.queue_replies("POST", VERSION_CHECK_PATH,
                             {version_reply("2.82.01", {{"autoUpdateNodes", true}})});
        server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
        std::vector<std::string> targets;
        // Returning from the hook stands for an update run that ended without restarting the
        // process.
        hooks.run_update = [&](const RuntimePaths&, const Logger&, const ServerConnection&,
                               const std::string& target) {
            targets.push_back(target);
            return c.run;
        };
        ASSERT_TRUE(run_version_check_guarded(connection, config, paths, caseLog.logger(), runState,
                                              hooks));
        EXPECT_EQ(targets, std::vector<std::string>{"2.82.01"});
        // The single wait follows the returned update run; the next pass matches and ends the
        // check.
        EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(10000)});
        Lines expected = head;
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(caseLog.lines(), expected);
    }
}

TEST_F(VersionCheck, UnsafeTargetFromTheServerCountsAsAFailedAttemptWithBackOff) {
    // The server requires a development build whose name would leave the
    // update folders; the node refuses it, waits like after any failed
    // attempt and keeps checking.
    const Json unsafe =
        version_reply("2.82.01", {{"autoUpdateNodes", true}, {"requiredVersion", "dev_../x_y"}});
    // Each of the 61 passes is refused, so the 61st wait backs off to 20 s exactly as in the plain
    // mismatch case.
    server.queue_replies("POST", VERSION_CHECK_PATH, std::vector<Json>(61, unsafe));
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
    hooks.run_update = [](const RuntimePaths&, const Logger&, const ServerConnection&,
                          const std::string&) -> Status {
        ADD_FAILURE() << "the update run must not start";
        return {};
    };

    ASSERT_TRUE(check());

    ASSERT_EQ(waits.size(), 61u);
    EXPECT_EQ(waits[59], milliseconds(10000));
    EXPECT_EQ(waits[60], milliseconds(20000));
    // The expected refusal text comes from the same validator the check uses, so the test does not
    // depend on its wording.
    const std::string refusal = check_target_version_text("dev_../x_y").error();
    EXPECT_EQ(log.count("ERROR [AutoUpdate] Update failed: " + refusal), 61u);
    EXPECT_EQ(log.count("WARN [AutoUpdate] Backing off for 20s after 61 failed attempts"), 1u);
    EXPECT_EQ(log.count("INFO Attempting to auto update node"), 0u);
    EXPECT_TRUE(exits.empty());
    // Cleared by the final matching pass, not by the refusals.
    EXPECT_FALSE(lock_run_state(runState)->version_mismatch);
}

// While either updater tracker flag is set, the guarded check succeeds at once with one log line,
// contacts no server and leaves its running flag unset.
TEST_F(VersionCheck, GuardRefusesWhileAnUpdateRunOrARestartIsUnderWay) {
    struct Case {
        UpdaterTrackerKey flag;
        std::string line;
    };
    const Case cases[] = {
        {UpdaterTrackerKey::UpdateCheckInProgress, "INFO Auto updater check already in progress"},
        {UpdaterTrackerKey::RestartInProgress, "INFO Auto updater restart already in progress"},
    };
    for (const auto& c : cases) {
        test::LogCapture caseLog;
        ASSERT_TRUE(set_updater_tracker(c.flag, true));
        EXPECT_TRUE(run_version_check_guarded(connection, config, paths, caseLog.logger(), runState,
                                              hooks));
        // Cleared again so that later cases and tests run unguarded.
        ASSERT_TRUE(set_updater_tracker(c.flag, false));
        EXPECT_EQ(caseLog.lines(), Lines{c.line});
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(lock_run_state(runState)->version_check_running);
}

TEST_F(VersionCheck, SecondCallerIsRefusedOnceWhileTheFirstRuns) {
    server.queue_replies("POST", VERSION_CHECK_PATH, {{{"status", 503}, {"body", ""}}});
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
    // The first check waits after its failed pass until the second caller is done.
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false;
    bool release = false;
    onWait = [&] {
        std::unique_lock guard(lock);
        waiting = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    };

    Status first;
    std::thread firstCaller([&] { first = check(); });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return waiting; });
    }
    // The running flag is visible while the first check sits in its wait.
    EXPECT_TRUE(lock_run_state(runState)->version_check_running);
    Status second;
    std::thread secondCaller([&] { second = check(); });
    secondCaller.join();
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    firstCaller.join();

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(log.count("INFO Auto updater version check already running"), 1u);
    // The first caller's failed pass and its retry; the refused second caller sent nothing.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(lock_run_state(runState)->version_check_running);
}

TEST_F(VersionCheck, GuardFlagIsClearedWhenTheCheckThrows) {
    server.set_reply("POST", VERSION_CHECK_PATH, {{"status", 500}, {"body", ""}});
    // Throwing from the wait aborts the check; the running flag must still be cleared afterwards.
    onWait = [] { throw std::runtime_error("stop"); };
    EXPECT_THROW((void)check(), std::runtime_error);
    EXPECT_FALSE(lock_run_state(runState)->version_check_running);
}

// The real process end, in a child process.
class VersionCheckExit : public VersionCheck {
  protected:
    VersionCheckExit() {
        // The "fast" style runs each death-test statement in a forked child process.
        GTEST_FLAG_SET(death_test_style, "fast");
        hooks.exit = exit_process;
    }
};

// An HTTP 409 ends the process with code 1, logging the body's trimmed message or, when there is
// none, a generic line.
TEST_F(VersionCheckExit, Http409EndsTheProcessWithCode1) {
    struct Case {
        Json body;
        std::string line;
    };
    const Case cases[] = {
        {{{"message", "  Version 2.81.01 is not allowed here  "}},
         "ERROR Version 2.81.01 is not allowed here"},
        {"", "ERROR Server rejected Vornu Node version check with HTTP 409"},
    };
    for (const auto& c : cases) {
        test::LogCapture caseLog;
        server.set_reply("POST", VERSION_CHECK_PATH, {{"status", 409}, {"body", c.body}});
        EXPECT_EXIT((void)run_version_check_guarded(connection, config, paths, caseLog.logger(),
                                                    runState, hooks),
                    testing::ExitedWithCode(1), "");
        EXPECT_EQ(caseLog.lines(), (Lines{"INFO Checking Server version", c.line}));
    }
}

// A differing node whose update the environment forbids logs the variable's value and exits with
// code 1.
TEST_F(VersionCheckExit, ClosedGateOnADifferingNodeEndsTheProcessWithCode1) {
    env.set("enableAutoUpdater", "false");
    server.set_reply("POST", VERSION_CHECK_PATH,
                     version_reply("2.82.01", {{"autoUpdateNodes", true}}));
    EXPECT_EXIT((void)check(), testing::ExitedWithCode(1), "");
    EXPECT_EQ(log.lines(),
              (Lines{"INFO Checking Server version",
                     "ERROR Node version 2.81.01 does not match Server version 2.82.01",
                     "WARN Auto update disabled by environment variable \"enableAutoUpdater\". "
                     "Environment variable is currently set to: \"false\""}));
}

// The same closed gate has no effect when the versions match; the check returns normally.
TEST_F(VersionCheckExit, ClosedGateDoesNotStopAMatchingNode) {
    env.set("enableAutoUpdater", "false");
    env.set("inContainer", "true");
    server.set_reply("POST", VERSION_CHECK_PATH, version_reply("2.81.01"));
    EXPECT_TRUE(check());
}

}  // namespace
}  // namespace vornu
