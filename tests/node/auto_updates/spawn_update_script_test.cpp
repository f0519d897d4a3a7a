/*
 * Tests spawn_update_script, which hands a running node over to a detached updater process, and
 * the real updater script that swaps a staged build into place once the node has ended.
 * HandOverRig wraps an UpdateRig with a test updater script, a systemctl on PATH that finds no
 * service, a server answering the settings request, and an exitProcess that only records codes;
 * its destructor kills every live descendant and resets the process-wide RestartInProgress
 * tracker. The test updater writes seen.json describing how it was started and, by UPDATER_MODE,
 * writes the signal file and stays or ends. Tests drive pauses through on_pause or sleeper hooks
 * and read exits, pauses, tracker state and log lines to see which road the hand-over took.
 */
#include "node/auto_updates/spawn_update_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/auto_updates/update_paths.h"
#include "core/env.h"
#include "core/norm_join_path.h"
#include "core/process/child_process.h"
#include "core/process/exit_process.h"
#include "node/auto_updates/update_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/subreaper.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A stand-in updater: it notes what it was started with in <logs>/seen.json,
// then, as UPDATER_MODE says, signals and stays ("signal"), signals and ends
// ("signal-end"), or never signals ("silent").
constexpr const char* kTestUpdater = R"(
const fs = require('fs');
const record = JSON.parse(process.argv[2]);
const fds = {};
for (const fd of fs.readdirSync('/proc/self/fd')) {
  try { fds[fd] = fs.readlinkSync('/proc/self/fd/' + fd); } catch (e) {}
}
const stat = fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ');
fs.writeFileSync(record.logPathDir + '/seen.json', JSON.stringify({
  argv: process.argv.slice(1), cwd: process.cwd(), pid: process.pid,
  pgid: Number(stat[2]), sid: Number(stat[3]), fds,
  probe: process.env.VORNU_HANDOVER_PROBE || null}));
const mode = process.env.UPDATER_MODE;
if (mode !== 'silent') fs.writeFileSync(record.signalFilePath, '');
if (mode !== 'signal-end') setTimeout(() => {}, 300000);
)";

// The update rig with a settings server, the stand-in updater and no
// service manager in sight (a systemctl that finds nothing).
struct HandOverRig {
    test::UpdateRig rig;
    test::FakeServerSession server;
    test::EnvGuard env;

    // appName names the application folder under the execution folder; settings is the body
    // returned for the settings POST, from which killAllProcessesDuringUpdate is taken.
    explicit HandOverRig(const std::string& mode, const Json& settings = Json::object(),
                         const std::string& appName = "Vornu_Node")
        : rig({}, appName) {
        // As a subreaper the test process becomes parent of orphaned descendants, such as an
        // updater in its own session, so live_descendants and the destructor can still find, kill
        // and reap them.
        test::become_subreaper();
        // The updater script sits in the application tree; the record test shows it is run from
        // the launcher folder's copy, not from here.
        rig.write_app_file("srcug/commonModules/autoUpdates/updateModuleScript.js", kTestUpdater);
        // This systemctl prints "none" whatever it is asked, and with the rig's bin first on PATH
        // it is the one found, so no service manager is detected.
        const fs::path systemctl = rig.dir.write_file("bin/systemctl", "#!/bin/sh\necho none\n");
        fs::permissions(systemctl, fs::perms(0755));
        // With INVOCATION_ID and inContainer unset the hand-over sees neither systemd nor a
        // container; tests that want those set them again.
        env.unset("INVOCATION_ID");
        env.unset("inContainer");
        env.set("PATH", (rig.root() / "bin").string() + ":/usr/bin:/bin");
        env.set("UPDATER_MODE", mode);
        // The logs folder is set in both the paths and the context's runtime paths, so seen.json
        // and the updater's own log land where seen() and the swap test look.
        rig.paths.logsDir = (rig.dataRoot / "logs").string();
        fs::create_directories(rig.paths.logsDir);
        rig.context.runtimePaths.logsDir = rig.paths.logsDir;
        server.set_reply("POST", "/api/v2/cruddb", Json{{"body", settings}});
        auto connection = parse_server_url(server.base_url(), "key");
        EXPECT_TRUE(connection.ok());
        rig.context.serverClient = connection.value();
        rig.context.serverClient.logger = rig.log.logger();
        // Recording the code instead of exiting keeps the test process alive; an empty list means
        // the node was left running.
        rig.context.exitProcess = [this](int code) { exits.push_back(code); };
    }
    // Descendants are killed with SIGKILL and waited for up to 10 s; the tracker flag is
    // process-wide, so a flag left set would make the next test's hand-over log "Restart already
    // in progress" and refuse.
    ~HandOverRig() {
        for (pid_t pid : test::live_descendants())
            ::kill(pid, SIGKILL);
        test::wait_until_no_descendants(10s);
        (void)set_updater_tracker(UpdaterTrackerKey::RestartInProgress, false);
    }

    // What the updater noted, once it has (the file appears before its text).
    Json seen() const {
        const fs::path file = fs::path(rig.paths.logsDir) / "seen.json";
        // The file can exist before its text is written, so the loop waits for text that parses as
        // JSON, up to 3000 × 10 ms = 30 s.
        for (int i = 0; i < 3000 && !Json::accept(test::read_file(file)); ++i)
            std::this_thread::sleep_for(10ms);
        const std::string text = test::read_file(file);
        if (!Json::accept(text)) {
            ADD_FAILURE() << "the updater noted nothing";
            return Json::object();
        }
        return Json::parse(text);
    }
    Json record() const {
        const Json noted = seen();
        if (!noted.contains("argv")) return Json::object();
        // argv holds process.argv from index 1: the script path, then the record passed as one
        // JSON string, which is parsed here.
        return Json::parse(noted["argv"][1].get<std::string>());
    }

    std::vector<int> exits;
};

// Lets the updater signal: each pause waits, in real time, until the
// stand-in updater has noted its start (it signals right after), at most
// 60 s, so a slow start on a loaded machine still makes the probes.
void pause_briefly(test::UpdateRig& rig) {
    const fs::path noted = fs::path(rig.paths.logsDir) / "seen.json";
    // The requested pause length is ignored; the extra 20 ms after seen.json appears covers the
    // signal file the updater writes right after it.
    rig.on_pause = [noted](std::chrono::milliseconds) {
        for (int i = 0; i < 3000 && !fs::exists(noted); ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(20ms);
    };
}

TEST(SpawnUpdateScript, StartsTheUpdaterDetachedWithItsRecordAndKeepsRunning) {
    // In "signal" mode the updater signals and stays, so it is still alive for the process checks
    // below.
    HandOverRig h("signal");
    pause_briefly(h.rig);
    // Set directly in the node's environment after it started; the updater's probe field shows
    // whether the child gets the current environment.
    env_set("VORNU_HANDOVER_PROBE", "from-overlay");
    int leaked[2];
    // Its read end's inode is compared below against every descriptor the updater holds open.
    ASSERT_EQ(::pipe(leaked), 0);  // inheritable on purpose

    // With false as the last argument no exit is recorded, unlike the calls with true below, which
    // record exit 0.
    auto result = spawn_update_script(h.rig.context, "restart", false);
    ASSERT_TRUE(result.ok()) << result.error();
    // seen() waits for the updater's notes before the result is inspected.
    const Json seen = h.seen();
    ASSERT_TRUE(result.value());
    EXPECT_EQ(result.value()->status, "OK");
    EXPECT_TRUE(result.value()->spawned);
    // The tracker remains set after a successful hand-over that did not exit.
    EXPECT_TRUE(get_updater_tracker().RestartInProgress);
    EXPECT_TRUE(h.exits.empty());

    const UpdatePaths paths = build_update_paths(h.rig.paths);
    EXPECT_EQ(seen["pid"], result.value()->pid);
    // pgid and sid equal to its pid mean the updater leads its own process group and session,
    // apart from the node's.
    EXPECT_EQ(seen["pgid"], seen["pid"]);
    EXPECT_EQ(seen["sid"], seen["pid"]);
    EXPECT_EQ(seen["cwd"], paths.stagingDir.string());
    EXPECT_EQ(seen["probe"], "from-overlay");
    // Standard input, output and error all point at /dev/null.
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(seen["fds"][fd], "/dev/null") << fd;
    struct stat pipeStat {};
    ASSERT_EQ(::fstat(leaked[0], &pipeStat), 0);
    // readlink shows a pipe as "pipe:[<inode>]", so no descriptor may match the test's pipe.
    for (const auto& [fd, target] : seen["fds"].items())
        EXPECT_NE(target, "pipe:[" + std::to_string(pipeStat.st_ino) + "]") << fd;
    ASSERT_EQ(seen["argv"].size(), 2u);
    EXPECT_EQ(seen["argv"][0], paths.launcherScriptPath.string());
    ::close(leaked[0]);
    ::close(leaked[1]);

    const Json record = h.record();
    const fs::path exec = h.rig.paths.executionDir;
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    // The expected list fixes both the set of keys and their order in the serialized record.
    EXPECT_EQ(keys, (std::vector<std::string>{"launchExeDir", "launchExePath", "logPathDir",
                                              "appsDir", "config", "toDeletePath", "action",
                                              "killAllProcessesDuringUpdate", "signalFilePath",
                                              "inDocker", "underServiceManager"}));
    // The launcher folder is the application folder, here named Vornu_Node, below executionDir.
    EXPECT_EQ(record["launchExeDir"], (exec / "Vornu_Node").string());
    // The rig's Last_Run record ends with a line feed; it is not part of the name.
    EXPECT_EQ(record["launchExePath"], (exec / "Vornu_Node" / "Vornu_Node").string());
    EXPECT_EQ(record["appsDir"], exec.string());
    EXPECT_EQ(record["config"], (Json{{"name", "Vornu_Node"}}));
    EXPECT_EQ(record["toDeletePath"], paths.toDeleteDir.string());
    EXPECT_EQ(record["action"], "restart");
    EXPECT_EQ(record["killAllProcessesDuringUpdate"], false);
    // Only the signal file's folder is fixed here; its name is checked in the test that sets
    // nowMs.
    EXPECT_EQ(fs::path(record["signalFilePath"].get<std::string>()).parent_path(),
              paths.launcherDir);
    EXPECT_EQ(record["inDocker"], false);
    EXPECT_EQ(record["underServiceManager"], false);
    // Each of these lines is logged once on the plain restart road with no service manager.
    EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Waiting for subprocess to start"), 1u);
    EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Restarting..."), 1u);
    EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] No service manager detected"), 1u);
}

TEST(SpawnUpdateScript, FillsTheRecordFromLastRunSettingsAndContainer) {
    // Each case gives a Last_Run file or none, the settings, the inContainer value or unset, and
    // the expected launchExePath, kill-all flag, inDocker flag and whether a failed Last_Run read
    // is logged.
    struct Case {
        const char* name;
        std::optional<std::string> lastRun;  // nothing: no file
        Json settings;
        const char* inContainer;  // nullptr: unset
        std::string launchExe;    // below executionDir/Vornu_Node unless absolute
        bool killAll;
        bool inDocker;
        bool lastRunError;
    };
    // Only a boolean true in the settings turns kill-all on, not the string "true"; inContainer
    // "true" gives inDocker but "True" does not; with no Last_Run file the default launcher name
    // is used and the read error is logged.
    const Case cases[] = {
        {"no last run", std::nullopt, Json::object(), nullptr, "Vornu_Node", false, false, true},
        {"absolute last run",
         "/other/run",  // below the rig's root
         {{"killAllProcessesDuringUpdate", "true"}},
         "True",
         "/other/run",
         false,
         false,
         false},
        {"kill all",
         "Vornu_Node",
         {{"killAllProcessesDuringUpdate", true}},
         "true",
         "Vornu_Node",
         true,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandOverRig h("signal", c.settings);
        pause_briefly(h.rig);
        if (c.inContainer) h.env.set("inContainer", c.inContainer);
        // Even set to an empty string, INVOCATION_ID makes underServiceManager true below.
        h.env.set("INVOCATION_ID", "");  // nothing probed, and no exit road here
        const fs::path lastRun = fs::path(h.rig.paths.configsDir) / "Last_Run_Vornu_Node.txt";
        fs::remove(lastRun);
        // An absolute launcher lies below the rig's root, where it can start.
        const auto placed = [&](const std::string& name) {
            // Absolute names gain the rig's root in front, e.g. "/other/run" becomes
            // "<root>/other/run"; since joining an absolute path onto executionDir/Vornu_Node
            // yields that absolute path, the expected launchExePath is the placed name itself.
            return name.starts_with("/") ? h.rig.root().string() + name : name;
        };
        if (c.lastRun) std::ofstream(lastRun) << placed(*c.lastRun);
        if (c.lastRun && c.lastRun->starts_with("/")) {
            // The absolute launcher must exist and be executable, since a launcher that cannot
            // start makes the hand-over refuse.
            const fs::path other = h.rig.dir.write_file(c.lastRun->substr(1), "#!/bin/sh\n");
            fs::permissions(other, fs::perms(0755));
        }
        // An updater left over from an earlier hand-over, running the
        // launcher copy of the script.
        const UpdatePaths paths = build_update_paths(h.rig.paths);
        fs::create_directories(paths.launcherDir);
        const fs::path ready = h.rig.root() / "leftover.ready";
        // The leftover runs the launcher copy of the updater script and writes the ready file once
        // running, which is waited for up to 30 s below.
        std::ofstream(paths.launcherScriptPath) << "require('fs').writeFileSync('" << ready.string()
                                                << "', ''); setTimeout(() => {}, 300000);\n";
        SpawnOptions leftover;
        leftover.program = "node";
        leftover.args = {paths.launcherScriptPath.string()};
        auto old = spawn_child(leftover);
        ASSERT_TRUE(old.ok()) << old.error();
        for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(10ms);

        auto result = spawn_update_script(h.rig.context, "update", false);
        ASSERT_TRUE(result.ok()) << result.error();
        // With kill-all the leftover must end within 30 s; without it, a zero wait must find it
        // still running.
        const auto ended = (*old)->wait_for(c.killAll ? 30s : 0s);
        EXPECT_EQ(ended.has_value(), c.killAll) << (ended ? ended->text() : "");
        const Json record = h.record();
        EXPECT_EQ(record["launchExePath"],
                  (h.rig.paths.executionDir / "Vornu_Node" / placed(c.launchExe)).string());
        EXPECT_EQ(record["killAllProcessesDuringUpdate"], c.killAll);
        EXPECT_EQ(record["inDocker"], c.inDocker);
        EXPECT_EQ(record["underServiceManager"], true);
        EXPECT_EQ(h.rig.log.count("ERROR [AutoUpdate] Failed to read last run exe path, error: "
                                  "No such file or directory"),
                  c.lastRunError ? 1u : 0u);
        EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Restarting with new version..."), 1u);
    }
}

TEST(SpawnUpdateScript, AnUpdaterThatNeverSignalsIsKilledAndTheGuardReopens) {
    // In "silent" mode the updater never writes the signal file, so the hand-over waits through
    // all its probes.
    HandOverRig h("silent");
    std::optional<Result<std::optional<UpdaterProcessRecord>>> second;
    h.rig.on_pause = [&](std::chrono::milliseconds) {
        // Only the first pause starts the second hand-over; later pauses pass straight through.
        if (second) return;
        h.seen();  // the updater runs
        // A second hand-over while the first waits is refused.
        AutoUpdaterContext other = new_auto_updater(h.rig.paths, h.rig.log.logger(), {});
        second = spawn_update_script(other, "restart", true);
    };
    auto result = spawn_update_script(h.rig.context, "update", true);
    ASSERT_TRUE(result.ok()) << result.error();
    // A hand-over whose updater never signalled is not an error but gives no record.
    EXPECT_FALSE(result.value());
    ASSERT_TRUE(second && second->ok());
    EXPECT_FALSE(second->value());
    // The wait is 30 pauses of 1000 ms before the updater is given up.
    EXPECT_EQ(h.rig.pauses, std::vector<std::chrono::milliseconds>(30, 1000ms));
    EXPECT_FALSE(get_updater_tracker().RestartInProgress);
    // Both the process-wide tracker and the context's cached copy are cleared, so a later
    // hand-over is allowed.
    EXPECT_FALSE(h.rig.context.trackerCache.RestartInProgress);
    EXPECT_TRUE(h.exits.empty());
    const Lines lines = h.rig.log.lines();
    EXPECT_EQ(h.rig.log.count("WARN [AutoUpdate] Restart already in progress, cannot spawn "
                              "update script."),
              1u);
    EXPECT_EQ(lines.back(), "ERROR [AutoUpdate] Failed to update");
    // Killed and reaped: no zombie is left below the node.
    const pid_t updater = h.seen()["pid"];
    EXPECT_FALSE(test::process_alive(updater));
    EXPECT_TRUE(test::live_descendants().empty());
}

TEST(SpawnUpdateScript, ASignalFilePresentAtTheFirstProbeMeansNoPause) {
    HandOverRig h("silent");
    const fs::path launcherDir = build_update_paths(h.rig.paths).launcherDir;
    // A fixed clock makes the signal file name predictable: update.<nowMs>.txt in the launcher
    // folder.
    h.rig.context.nowMs = [] { return uint64_t{1767225600000}; };
    fs::create_directories(launcherDir);
    // Created before the call, it is found at the first probe, so the silent updater still counts
    // as signalled and no pause is recorded.
    std::ofstream(launcherDir / "update.1767225600000.txt").put('\n');

    auto result = spawn_update_script(h.rig.context, "restart", false);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result.value());
    EXPECT_EQ(result.value()->status, "OK");
    EXPECT_TRUE(h.rig.pauses.empty());
    EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Restarting..."), 1u);
}

TEST(SpawnUpdateScript, ARuntimeThatCannotRunFailsWithItsPath) {
    HandOverRig h("signal");
    // The runtime file exists but cannot be executed, so starting the updater fails with the
    // system's "Exec format error".
    h.rig.write_app_file("runtime/Vornu_Node_Runtime",
                         "\x7f"
                         "ELF broken");
    auto result = spawn_update_script(h.rig.context, "restart", true);
    ASSERT_FALSE(result.ok());
    const UpdatePaths paths = build_update_paths(h.rig.paths);
    // The error names the runtime's path as passed through norm_join_path, then the system's text.
    EXPECT_EQ(result.error(), "Failed to spawn updater runtime " +
                                  norm_join_path({paths.launcherExePath.string()}) +
                                  ": Exec format error");
    // A failed start leaves no tracker claim behind.
    EXPECT_FALSE(get_updater_tracker().RestartInProgress);
}

// A hand-over whose launcher cannot start would leave the node down for
// good: it is refused before any updater starts, the node stays, and once
// the launcher is mended the next one goes through. An update also comes
// back through the staged build's launcher.
TEST(SpawnUpdateScript, ALauncherThatCannotStartKeepsTheNodeRunningUntilItIsMended) {
    struct Case {
        const char* name;
        const char* action;
        std::function<void(const fs::path& launcher)> spoil;
        std::string why;  // empty: the hand-over goes through
        bool stagedLauncher = false;
    };
    // Three spoiled launchers: removed, without execute permission, or replaced by a folder; the
    // fourth removes it but gives the staged build a launcher, which the update action accepts.
    const Case cases[] = {
        {"missing", "restart", [](const fs::path& l) { fs::remove(l); },
         "cannot be found: No such file or directory"},
        {"not executable", "update", [](const fs::path& l) { fs::permissions(l, fs::perms(0644)); },
         "is not executable"},
        {"a folder", "restart",
         [](const fs::path& l) {
             fs::remove(l);
             fs::create_directories(l);
         },
         "is not a file"},
        {"missing, but the staged build has one", "update",
         [](const fs::path& l) { fs::remove(l); }, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The application folder is named "vornu", yet the launcher inside it is still Vornu_Node.
        HandOverRig h("signal", Json::object(), "vornu");
        pause_briefly(h.rig);
        const fs::path launcher = h.rig.app() / "Vornu_Node";
        c.spoil(launcher);
        if (c.stagedLauncher) {
            const fs::path staged = h.rig.paths.executionDir / "Vornu_Node_New" / "Vornu_Node";
            fs::create_directories(staged.parent_path());
            std::ofstream(staged) << "#!/bin/sh\n";
            fs::permissions(staged, fs::perms(0755));
        }
        auto result = spawn_update_script(h.rig.context, c.action, true);
        // An empty reason means the hand-over goes through and the node exits with 0; the repair
        // steps below do not apply.
        if (c.why.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(result.value());
            EXPECT_EQ(h.exits, std::vector<int>{0});
            continue;
        }
        // The expected text joins action, launcher path and reason, e.g. "Cannot restart: the
        // launcher <app>/Vornu_Node is not a file; the node keeps running".
        const std::string error =
            fmt::format("Cannot {}: the launcher {} {}; the node keeps running", c.action,
                        launcher.string(), c.why);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(h.rig.log.lines().back(), "ERROR [AutoUpdate] " + error);
        EXPECT_TRUE(h.exits.empty());
        EXPECT_FALSE(get_updater_tracker().RestartInProgress);
        // No "Waiting for subprocess" line shows the launcher check came before any updater was
        // started.
        EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Waiting for subprocess to start"), 0u);

        // remove_all also clears the folder left by the third case before the launcher is written
        // again.
        fs::remove_all(launcher);
        std::ofstream(launcher) << "#!/bin/sh\n";
        fs::permissions(launcher, fs::perms(0755));
        auto again = spawn_update_script(h.rig.context, c.action, true);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(again.value());
        EXPECT_EQ(h.exits, std::vector<int>{0});
        // The record points at the mended launcher in the application folder.
        EXPECT_EQ(h.record()["launchExePath"], launcher.string());
    }
}

// An update attempt that fails while a restart's hand-over waits for its
// updater resets the tracker; the hand-over keeps its claim, so no second
// updater starts beside the first.
TEST(SpawnUpdateScript, AFailedUpdateAttemptDoesNotOpenTheWayToASecondUpdater) {
    HandOverRig h("silent");
    // waiting is set when the restart's hand-over first sleeps; release lets that sleep end.
    std::promise<void> waiting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    // Only the first sleep of the restart's context blocks, until release, so the restart stays
    // inside its wait for the silent updater while the update attempts go on.
    h.rig.context.sleeper = [&](std::chrono::milliseconds) {
        if (!first) return;
        first = false;
        waiting.set_value();
        released.wait();
    };
    std::thread restart;
    std::optional<Result<std::optional<UpdaterProcessRecord>>> second;
    std::vector<bool> flagAfterReset;
    AutoUpdaterContext update = new_auto_updater(h.rig.paths, h.rig.log.logger(), {});
    int pauses = 0;
    // The update context reacts only to pauses of UPDATE_ATTEMPT_DELAY, the pause between
    // attempts.
    update.sleeper = [&](std::chrono::milliseconds pause) {
        if (pause != UPDATE_ATTEMPT_DELAY) return;
        ++pauses;
        // At the first delay the restart starts on its own thread, and this waits up to 120 s for
        // it to reach its blocked sleep.
        if (pauses == 1) {
            // The restart comes in while the first attempt fails.
            restart =
                std::thread([&] { (void)spawn_update_script(h.rig.context, "restart", true); });
            if (waiting.get_future().wait_for(120s) != std::future_status::ready)
                ADD_FAILURE() << "the restart's hand-over never waited for its updater";
            return;
        }
        // From the second delay on, each entry records whether the restart's claim still holds
        // after the failed attempt's reset.
        flagAfterReset.push_back(get_updater_tracker().RestartInProgress);
        if (pauses == 2) {
            // At the second delay a third context tries a restart and must be refused while the
            // first restart holds the claim.
            AutoUpdaterContext other =
                new_auto_updater(h.rig.paths, h.rig.log.logger(), h.rig.context.serverClient);
            other.sleeper = [](std::chrono::milliseconds) {};
            other.exitProcess = [](int) {};
            second = spawn_update_script(other, "restart", true);
        }
    };
    // A target the update check refuses once it has read the index.
    test::FakeVersionStore store{h.server};
    // The index lists one version, and "../../etc" is a target the update check refuses after
    // reading it, so every attempt fails.
    store.serve_index({"2.82.01"});
    UpdateRunOptions options;
    options.updateServiceUrl = store.service_url();
    auto run = run_update_attempts(update, "../../etc", options);
    // Released after the attempts end, the restart's wait runs on with instant sleeps until it
    // gives up on the silent updater; join waits for that.
    release.set_value();
    restart.join();

    EXPECT_FALSE(run.ok());
    // Two entries mean exactly three delays: the first returns early, the second and third each
    // record true.
    EXPECT_EQ(flagAfterReset, (std::vector<bool>{true, true}));
    ASSERT_TRUE(second && second->ok());
    EXPECT_FALSE(second->value());
    EXPECT_EQ(h.rig.log.count("WARN [AutoUpdate] Restart already in progress, cannot spawn "
                              "update script."),
              1u);
    // Only the restart's hand-over started an updater.
    EXPECT_EQ(h.rig.log.count("INFO [AutoUpdate] Waiting for subprocess to start"), 1u);
    EXPECT_TRUE(h.exits.empty());
    // Once the restart has given up, the claim is cleared.
    EXPECT_FALSE(get_updater_tracker().RestartInProgress);
}

// The forked node of the exit test: a child of its own (an encoder), then
// the hand-over on the production exit.
[[noreturn]] void hand_over_and_exit(HandOverRig& h, const fs::path& childPidFile) {
    // The encoder is a sleep under /bin/sh with null output and other descriptors closed, detached
    // so the node does not wait for it.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec sleep 300"};
    o.stdout_mode = o.stderr_mode = Stdio::Null;
    o.close_other_descriptors = true;
    auto child = spawn_child(o);
    // Exit code 9 marks a failed child start, distinct from the 0 the test expects.
    if (!child) std::_Exit(9);
    (*child)->detach();
    std::ofstream(childPidFile) << (*child)->pid();
    // The production exit and a real sleep replace the rig's recording hooks, so the hand-over
    // really pauses and really ends this process.
    h.rig.context.exitProcess = exit_process;
    h.rig.context.sleeper = real_sleep;
    (void)spawn_update_script(h.rig.context, "restart", true);
    // Reached only if the hand-over returns instead of exiting; code 8 then fails
    // ExitedWithCode(0).
    std::_Exit(8);
}

TEST(SpawnUpdateScript, TheImmediateRoadEndsTheNodeAndItsChildrenButNotTheUpdater) {
    HandOverRig h("signal");
    const fs::path childPid = h.rig.root() / "child.pid";
    const auto start = std::chrono::steady_clock::now();
    // EXPECT_EXIT runs the function in a forked child whose exit code must be 0.
    EXPECT_EXIT(hand_over_and_exit(h, childPid), testing::ExitedWithCode(0), "");
    // The real pauses make the hand-over take at least 1 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const Lines lines = h.rig.log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO [AutoUpdate] Restarting...");
    pid_t encoder = 0;
    std::ifstream(childPid) >> encoder;
    ASSERT_GT(encoder, 0);
    // The node's own child must end within 30 s of the node's exit.
    EXPECT_TRUE(test::wait_until_ended(encoder, 30s));
    const pid_t updater = h.seen()["pid"];
    // The updater, in its own session, outlives the node.
    EXPECT_TRUE(test::process_alive(updater));
}

// The node side of the swap test: the hand-over with the production exit.
[[noreturn]] void hand_over_update_and_exit(HandOverRig& h) {
    // Same production hooks as the exit test, with the update action.
    h.rig.context.exitProcess = exit_process;
    h.rig.context.sleeper = real_sleep;
    (void)spawn_update_script(h.rig.context, "update", true);
    std::_Exit(8);
}

// A missing file gives an empty string, which the polling loops rely on.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real updater, once the node has ended: the staged build takes the
// running build's place, under the running folder's name whatever it is, and
// its launcher starts; a staged build without a launcher changes nothing and
// the running build starts again.
TEST(SpawnUpdateScript, TheUpdaterSwapsInTheStagedBuildAndStartsItsLauncher) {
    struct Case {
        const char* name;
        const char* appName;
        bool stagedLauncher;
        const char* started;
    };
    const Case cases[] = {{"complete", "Vornu_Node", true, "new"},
                          {"no launcher", "Vornu_Node", false, "old"},
                          {"renamed application folder", "vornu", true, "new"},
                          {"renamed application folder, no launcher", "vornu", false, "old"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode does not matter here, since the real updater script replaces the test one.
        HandOverRig h("unused", Json::object(), c.appName);
        const fs::path app = h.rig.app();
        const fs::path staged = h.rig.paths.executionDir / "Vornu_Node_New";
        const fs::path started = h.rig.root() / "started";
        h.rig.write_app_file(
            "srcug/commonModules/autoUpdates/updateModuleScript.js",
            read_all(fs::path(VORNU_SOURCE_DIR) / "runners/updater/updateModuleScript.js"));
        // Each launcher writes its label, "old" or "new", to the started file, which shows which
        // build ran.
        const auto launcher = [&](const fs::path& dir, const std::string& which) {
            fs::create_directories(dir);
            std::ofstream(dir / "Vornu_Node")
                << "#!/bin/sh\necho " << which << " > \"" << started.string() << "\"\n";
            fs::permissions(dir / "Vornu_Node", fs::perms(0755));
        };
        launcher(app, "old");
        fs::create_directories(staged / "srcug");
        std::ofstream(staged / "srcug" / "build") << "next";
        if (c.stagedLauncher) launcher(staged, "new");
        // Digests of the installation before the swap, compared again where nothing should change.
        const auto oldBuild = h.rig.installation_digests();

        EXPECT_EXIT(hand_over_update_and_exit(h), testing::ExitedWithCode(0), "");
        // The shell creates the file before it writes the line.
        for (int i = 0; i < 3000 && !read_all(started).ends_with("\n"); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(read_all(started), std::string(c.started) + "\n");
        // The updater notes the start once the launcher runs.
        const fs::path logFile = fs::path(h.rig.paths.logsDir) / "Vornu_Node_Updater_Log.txt";
        // The updater log is polled up to 30 s for its "Launcher started" note.
        for (int i = 0; i < 3000 && read_all(logFile).find("Launcher started") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(10ms);
        const std::string updaterLog = read_all(logFile);
        // In every case the launcher is started from the application folder's path, whatever the
        // folder is named.
        EXPECT_NE(updaterLog.find("Launcher started: " + (app / "Vornu_Node").string()),
                  std::string::npos)
            << updaterLog;
        if (!c.stagedLauncher) {
            // Without a staged launcher the installation is unchanged.
            EXPECT_EQ(h.rig.installation_digests(), oldBuild);
            EXPECT_NE(updaterLog.find("New build missing or without its launcher"),
                      std::string::npos)
                << updaterLog;
            continue;
        }
        // The application folder keeps its name; nothing else is left beside it.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(h.rig.paths.executionDir), {}),
                  std::vector<fs::path>{app});
        // The staged build's marker file now lies under the application folder.
        EXPECT_EQ(read_all(app / "srcug" / "build"), "next");
        // The old build lies in toDelete, unchanged.
        const fs::path toDelete = build_update_paths(h.rig.paths).toDeleteDir;
        std::vector<fs::path> moved(fs::directory_iterator(toDelete), {});
        ASSERT_EQ(moved.size(), 1u);
        // The moved folder is the old build; its file still holds the rig's running-build content.
        EXPECT_EQ(read_all(moved[0] / "srcug" / "vask" / "Vornu_Node"), "the running build");
        // Each step must be found at or after the previous one, so the log shows them in this
        // order.
        size_t at = 0;
        for (const char* step : {"New build checked", "Old build set aside", "New build in place",
                                 "Old build moved", "Launcher started"}) {
            const size_t found = updaterLog.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << " in\n" << updaterLog;
            at = found;
        }
    }
}

// Under a service manager or in a container the node stays until the
// updater has ended, then exits 1 so the service restarts it.
TEST(SpawnUpdateScript, ServiceManagedAndContainedNodesWaitForTheUpdaterToEnd) {
    struct Case {
        const char* name;
        const char* variable;
        Lines lines;
    };
    // Each case sets one variable; the container road logs one extra line before the finish.
    const Case cases[] = {
        {"systemd",
         "INVOCATION_ID",
         {"INFO [AutoUpdate] Restarting with new version...",
          "INFO [AutoUpdate] Update script finished, exiting"}},
        {"container",
         "inContainer",
         {"INFO [AutoUpdate] Restarting with new version...",
          "INFO [AutoUpdate] Running in Docker - waiting for update script to complete and kill "
          "process",
          "INFO [AutoUpdate] Update script finished, exiting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandOverRig h("signal-end");
        pause_briefly(h.rig);
        // Setting the variable to "true" selects the service-manager or container road.
        h.env.set(c.variable, "true");
        auto result = spawn_update_script(h.rig.context, "update", true);
        ASSERT_TRUE(result.ok()) << result.error();
        // Exactly one exit is recorded, with code 1.
        EXPECT_EQ(h.exits, std::vector<int>{1});
        const pid_t updater = h.seen()["pid"];
        EXPECT_FALSE(test::process_alive(updater));
        Lines lines = h.rig.log.lines();
        // Only the last lines, as many as the case expects, are compared.
        lines.erase(lines.begin(), lines.end() - static_cast<long>(c.lines.size()));
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace vornu
