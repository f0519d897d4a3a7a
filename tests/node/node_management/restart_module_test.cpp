/*
 * Exercises restart_node with its RestartHooks for sleeping, exiting and the updater hand-over
 * replaced wherever a test needs to watch them. The road depends first on the layout's production
 * flag and then on the inContainer variable. Development and container layouts log and exit with
 * code 0, while other production layouts hand over to the updater with the action "restart" and
 * keep running if that fails. Two tests fork real processes and check that no descendant of the
 * node is left alive afterwards.
 */
#include "node/node_management/restart_module.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/auto_updates/updater_tracker.h"
#include "core/process/child_process.h"
#include "node/node_management/auto_updater_v2.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

// Only the production flag is set; the other paths keep their defaults.
RuntimePaths layout(bool production) {
    RuntimePaths paths;
    paths.isProduction = production;
    return paths;
}

// In development the message is the same whatever inContainer holds. In production only the exact
// text "true" picks the container road; any other value, including "TRUE", "1" or one with a
// trailing space, gives no message, which is the updater road.
TEST(RestartNode, RoadFollowsTheLayoutThenTheExactContainerFlag) {
    const std::string dev = "Restarting in development mode";
    const std::string docker = "Restarting in Docker, process will exit and service will restart";
    struct Case {
        bool production;
        std::optional<std::string> inContainer;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {false, "true", dev},          {false, std::nullopt, dev},
        {true, "true", docker},        {true, std::nullopt, std::nullopt},
        {true, "TRUE", std::nullopt},  {true, "1", std::nullopt},
        {true, "true ", std::nullopt},
    };
    for (const auto& c : cases) {
        // Scoped to one pass, so each case starts from its own setting of inContainer.
        test::EnvGuard env;
        if (c.inContainer)
            env.set("inContainer", *c.inContainer);
        else
            env.unset("inContainer");
        EXPECT_EQ(restart_mode_message(layout(c.production)), c.message)
            << c.production << " " << c.inContainer.value_or("<unset>");
    }
}

// On the container road the message is logged, then comes a 1000 ms pause, then exit code 0. The
// updater hook is never called, since "updater" never appears among the events.
TEST(RestartNode, ExitRoadLogsPausesOneSecondAndExitsZero) {
    test::EnvGuard env;
    env.set("inContainer", "true");
    test::LogCapture log;
    std::vector<std::string> events;
    RestartHooks hooks;
    hooks.sleep = [&](std::chrono::milliseconds pause) {
        events.push_back("sleep " + std::to_string(pause.count()));
    };
    hooks.exit = [&](int code) { events.push_back("exit " + std::to_string(code)); };
    hooks.restart_request = [&](const RuntimePaths&, const Logger&, const ServerConnection&,
                                const std::string&) -> Status {
        events.push_back("updater");
        return {};
    };
    restart_node(layout(true), log.logger(), ServerConnection{}, hooks);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 1000", "exit 0"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO Restarting in Docker, process will exit and service will restart"}));
}

// With the real hooks apart from exit, a refused or failed hand-over is logged as an error and
// exit is never called.
TEST(RestartNode, FailedUpdaterHandOverIsLoggedAndTheNodeKeepsRunning) {
    test::EnvGuard env;
    env.unset("inContainer");
    test::LogCapture log;
    RestartHooks hooks = default_restart_hooks();
    bool exited = false;
    hooks.exit = [&](int) { exited = true; };
    std::string action;
    // A hand-over already in progress refuses the restart.
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    restart_node(layout(true), log.logger(), ServerConnection{}, hooks);
    EXPECT_FALSE(exited);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN [AutoUpdate] Restart already in progress, cannot spawn update script.",
                  "ERROR Failed to spawn restart update script: Failed to restart"}));
    EXPECT_TRUE(get_updater_tracker().RestartInProgress);

    // The hand-over is asked for the action "restart".
    hooks.restart_request = [&](const RuntimePaths&, const Logger&, const ServerConnection&,
                                const std::string& given) -> Status {
        action = given;
        return make_error("Failed to restart");
    };
    restart_node(layout(true), log.logger(), ServerConnection{}, hooks);
    EXPECT_EQ(action, "restart");
    EXPECT_EQ(log.count("ERROR Failed to spawn restart update script: Failed to restart"), 2u);
}

// The forked node of the exit-road test: a child of its own (an encoder),
// then the restart on the production exit.
[[noreturn]] void restart_with_a_child(bool production, const std::filesystem::path& childPid) {
    // Starts a long sleep as the node's own child, detached and with its output discarded, before
    // the restart runs in this forked process.
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec sleep 300"};
    options.stdout_mode = options.stderr_mode = Stdio::Null;
    options.close_other_descriptors = true;
    auto child = spawn_child(options);
    // Exit code 9 marks a failed spawn, which the death test's expected code 0 then reports.
    if (!child) std::_Exit(9);
    (*child)->detach();
    // The child's pid goes to a file because this runs in the forked process, and the parent test
    // needs it after the fork has exited.
    std::ofstream(childPid) << (*child)->pid();
    test::LogCapture log;
    RestartHooks hooks = default_restart_hooks();
    // The pause is skipped so the exit comes at once.
    hooks.sleep = [](std::chrono::milliseconds) {};
    restart_node(layout(production), log.logger(), ServerConnection{}, hooks);
    // Reached only if restart_node returns, which the expected exit code 0 then catches as a
    // failure.
    std::_Exit(8);
}

// Neither exit road leaves a child of the node running.
TEST(RestartNode, BothExitRoadsEndTheNodesChildren) {
    // Lets this process see descendants left behind by the forked node, which live_descendants
    // lists below.
    test::become_subreaper();
    struct Case {
        const char* name;
        bool production;
        const char* inContainer;  // nullptr: unset
    };
    const Case cases[] = {{"development tree", false, nullptr}, {"container", true, "true"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvGuard env;
        if (c.inContainer)
            env.set("inContainer", c.inContainer);
        else
            env.unset("inContainer");
        test::TempDir dir;
        const std::filesystem::path childPid = dir.path() / "child.pid";
        // Runs the restart in a forked child and requires it to exit with code 0 on both roads.
        EXPECT_EXIT(restart_with_a_child(c.production, childPid), testing::ExitedWithCode(0), "");
        pid_t encoder = 0;
        std::ifstream(childPid) >> encoder;
        ASSERT_GT(encoder, 0);
        // The detached sleep must end within 30 s of the node's exit. Any descendants still alive
        // are then killed so the next case starts with none.
        EXPECT_TRUE(test::wait_until_ended(encoder, std::chrono::seconds(30)));
        for (pid_t pid : test::live_descendants())
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
    }
}

// A restart whose updater never signals is logged twice over, its updater
// is ended, and the next restart is tried afresh.
TEST(RestartNode, AnUpdaterThatNeverSignalsFailsTheRestartAndTheNextOneIsTried) {
    test::become_subreaper();
    test::UpdateRig rig;
    test::FakeServerSession server;
    test::EnvGuard env;
    // The update script only keeps itself alive and never signals. The bin/systemctl script, first
    // on PATH, prints none, and with INVOCATION_ID and inContainer unset each restart takes the
    // updater road.
    rig.dir.write_file("exec/Vornu_Node/srcug/commonModules/autoUpdates/updateModuleScript.js",
                       "setInterval(() => {}, 1000);\n");
    const auto systemctl = rig.dir.write_file("bin/systemctl", "#!/bin/sh\necho none\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
    env.unset("INVOCATION_ID");
    env.unset("inContainer");
    env.set("PATH", (rig.root() / "bin").string() + ":/usr/bin:/bin");
    rig.paths.logsDir = (rig.dataRoot / "logs").string();
    std::filesystem::create_directories(rig.paths.logsDir);
    // The fake server answers POST /api/v2/cruddb with an object whose body is empty.
    server.set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::object()}});
    auto connection = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(connection.ok());

    std::vector<int> exits;
    size_t pauses = 0;
    RestartHooks hooks = default_restart_hooks();
    hooks.exit = [&](int code) { exits.push_back(code); };
    // Runs the real restart request but counts its pauses instead of sleeping and routes any
    // process exit into exits, so nothing here ends the test process.
    hooks.restart_request = [&](const RuntimePaths& paths, const Logger& logger,
                                const ServerConnection& link, const std::string& action) {
        UpdateProcessSettings settings;
        settings.sleeper = [&](std::chrono::milliseconds) { ++pauses; };
        settings.exitProcess = hooks.exit;
        return run_restart_request(paths, logger, link, action, settings);
    };
    for (int restart = 0; restart < 2; ++restart)
        restart_node(rig.paths, rig.log.logger(), connection.value(), hooks);

    // Neither restart exits. The in-progress flag is cleared after each failure, which is why the
    // second restart is not refused and no updater is left running.
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(pauses, 60u);  // 30 between the probes of each restart
    EXPECT_EQ(rig.log.count("INFO [AutoUpdate] Waiting for subprocess to start"), 2u);
    EXPECT_EQ(rig.log.count("ERROR [AutoUpdate] Failed to restart"), 2u);
    EXPECT_EQ(rig.log.count("ERROR Failed to spawn restart update script: Failed to restart"), 2u);
    EXPECT_EQ(rig.log.count("WARN [AutoUpdate] Restart already in progress, cannot spawn update "
                            "script."),
              0u);
    EXPECT_FALSE(get_updater_tracker().RestartInProgress);
    EXPECT_TRUE(test::live_descendants().empty());
}

}  // namespace
}  // namespace vornu
