#include "node/node_management/auto_updater_v2.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/auto_updates/updater_tracker.h"
#include "core/process/child_process.h"
#include "core/process/process_tree.h"
#include "core/sha256.h"
#include "node/configs/config_handler.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Digests = std::map<std::string, std::string>;

// Each refusal is an error, leaves the tracker as it was and asks nothing of
// the server.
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
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Cannot do update: " + c.reason);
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

// The update end to end. The old side is the update driver, placed as the
// node binary of a copy of the staged tree (so its runtime paths are the
// production ones), with the fake server as its central server and update
// service. The new side is the second build of the node, with the patch
// number raised and a later build date.

constexpr const char* kNext = VORNU_NEXT_APP_VERSION;
constexpr const char* kNextDate = VORNU_NEXT_BUILD_DATE;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Every regular file below `folder`, by relative path, with its SHA-256.
Digests folder_digests(const fs::path& folder) {
    Digests digests;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        auto digest = sha256_file_hex(entry.path());
        digests[fs::relative(entry.path(), folder).string()] =
            digest ? digest.value() : "unreadable: " + digest.error();
    }
    return digests;
}

std::string file_digest(const fs::path& file) {
    auto digest = sha256_file_hex(file);
    return digest ? digest.value() : "unreadable: " + digest.error();
}

std::string header(const Json& handshake, const std::string& name) {
    return handshake.at("headers").value(name, std::string("<absent>"));
}

// Each text must follow the previous one in `text`.
void expect_in_order(const std::string& text, const Lines& parts) {
    size_t at = 0;
    for (const auto& part : parts) {
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part << "\n"
                                            << text;
        at = found + part.size();
    }
}

// The driver's installation under a temporary folder: <tmp>/exec/Vornu_Node
// (or another name) with the driver as its node binary, data in <tmp>/exec,
// a server that answers the next version with auto-update on, and no service
// manager in sight. Ends whatever it leaves running below the test.
class DriverInstallation {
  public:
    explicit DriverInstallation(std::string appName = "Vornu_Node")
        : store(server), appName_(std::move(appName)) {
        test::become_subreaper();
        for (auto key : NODE_CONFIG_KEYS)
            env.unset(std::string(key));
        for (const char* key : {"vornuConfig", "rootDataPath", "DATA", "pluginsDir", "inContainer",
                                "VORNU_FLATPAK", "enableAutoUpdater", "enableDockerAutoUpdater",
                                "debugAutoUpdate", "runTests", "executedByTray", "INVOCATION_ID"})
            env.unset(key);
        const fs::path systemctl = dir.write_file("bin/systemctl", "#!/bin/sh\necho none\n");
        fs::permissions(systemctl, fs::perms(0755));
        env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
        server.set_reply(
            "POST", "/api/v2/nodes/version-check",
            Json{{"status", 200},
                 {"body",
                  {{"version", kNext}, {"buildDate", kNextDate}, {"autoUpdateNodes", true}}}});
        server.on_node_connect(Json::array(
            {{{"event", "/node/connected"}, {"args", Json::array({{{"serverVersion", kNext}}})}}}));
        server.set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::object()}});
        store.serve_index({kNext});
        install(app(), VORNU_UPDATE_DRIVER);
    }
    ~DriverInstallation() {
        for (pid_t pid : test::live_descendants())
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(test::wait_until_no_descendants(30s));
    }

    fs::path exec() const { return dir.path() / "exec"; }
    fs::path app() const { return exec() / appName_; }
    fs::path staged() const { return exec() / "Vornu_Node_New"; }
    fs::path launcher_dir() const { return exec() / ".staging" / "update_Vornu_Node"; }
    fs::path to_delete() const { return launcher_dir() / "toDelete"; }
    std::string log() const { return test::read_file(exec() / "logs" / "Vornu_Node_Log.txt"); }
    std::string updater_log() const {
        return test::read_file(exec() / "logs" / "Vornu_Node_Updater_Log.txt");
    }
    bool log_reaches(const std::string& text, std::chrono::milliseconds timeout = 120s) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }

    // A copy of the staged tree with `binary` as its node binary.
    static void install(const fs::path& target, const fs::path& binary) {
        fs::create_directories(target.parent_path());
        fs::copy(VORNU_APP_DIR, target, fs::copy_options::recursive);
        fs::copy_file(binary, target / "srcug" / "vask" / "Vornu_Node",
                      fs::copy_options::overwrite_existing);
    }

    // The next build, zipped with its modes and served with its manifest.
    void serve_next_build() {
        const fs::path build = dir.path() / "next" / "Vornu_Node";
        install(build, VORNU_NEXT_NODE);
        const fs::path archive = dir.path() / "Vornu_Node.zip";
        test::zip_folder(build, archive);
        store.serve_release(kNext, archive, kNextDate);
    }

    // The old node: the driver, or another program of the installation.
    std::shared_ptr<ChildProcess> start(const fs::path& program, std::vector<std::string> args,
                                        std::map<std::string, std::string> extraEnv = {}) {
        SpawnOptions options;
        options.program = program.string();
        options.args = std::move(args);
        options.extra_env = std::move(extraEnv);
        options.extra_env["serverURL"] = server.base_url();
        options.stdout_mode = options.stderr_mode = Stdio::Null;
        auto child = spawn_child(options);
        if (!child)
            throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
        return child.value();
    }
    std::shared_ptr<ChildProcess> start_driver(const std::vector<std::string>& flags,
                                               std::map<std::string, std::string> extraEnv = {}) {
        std::vector<std::string> args = {store.service_url(), backoff_file().string()};
        args.insert(args.end(), flags.begin(), flags.end());
        return start(app() / "srcug" / "vask" / "Vornu_Node", args, std::move(extraEnv));
    }
    fs::path backoff_file() const { return dir.path() / "backoff.json"; }

    // How the driver ended; nothing when it went on to its back-off instead
    // (the update failed) or is still running after `timeout`.
    std::optional<ExitStatus> driver_end(ChildProcess& driver,
                                         std::chrono::milliseconds timeout = 200s) const {
        std::optional<ExitStatus> ended;
        wait_until([&] { return (ended = driver.try_wait()) || fs::exists(backoff_file()); },
                   timeout);
        return ended;
    }

    // The first registration's handshake, once there is one.
    Json first_handshake() const {
        const Json found = server.node_socket_records("handshake", 1, 120s);
        return found.empty() ? Json() : found[0];
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::FakeServerSession server;
    test::FakeVersionStore store;

  private:
    std::string appName_;
};

// The updater's steps of a swap, in the order it must take them.
const Lines kSwapSteps = {"New build checked", "Old build set aside", "New build in place",
                          "Old build moved"};

// Whatever the application folder is called, the next build takes its place
// under the same name and starts from its launcher.
class UpdateEndToEndFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(UpdateEndToEndFolder, SlowTheNextBuildReplacesTheDriverAndRegistersWithItsVersion) {
    DriverInstallation node(GetParam());
    node.serve_next_build();
    auto driver = node.start_driver({});
    const auto ended = node.driver_end(*driver);
    ASSERT_TRUE(ended) << node.log();
    EXPECT_EQ(ended->text(), "exit code: 0") << node.log();

    const Json handshake = node.first_handshake();
    ASSERT_TRUE(handshake.is_object()) << node.log() << node.updater_log();
    EXPECT_EQ(header(handshake, "nodeversion"), kNext);
    EXPECT_EQ(file_digest(node.app() / "srcug" / "vask" / "Vornu_Node"),
              file_digest(VORNU_NEXT_NODE));
    EXPECT_FALSE(fs::exists(node.staged()));
    // The next build's start-up clean-up removes the old build.
    ASSERT_TRUE(node.log_reaches(
        "[AutoUpdate] Cleaning up old version: " + node.to_delete().string() + "/Vornu_Node_"))
        << node.log();
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(node.to_delete()); }, 60s));
    expect_in_order(
        node.log(),
        {"Update driver started with 2 arguments", std::string("[AutoUpdate] Updating to ") + kNext,
         "[AutoUpdate] Waiting for subprocess to start",
         "[AutoUpdate] Restarting with new version...",
         std::string("Node version ") + kNext + " matches Server version " + kNext,
         "[AutoUpdate] Cleaning up old version: "});
    Lines steps = kSwapSteps;
    steps.push_back("Launcher started: " + (node.app() / "Vornu_Node").string());
    expect_in_order(node.updater_log(), steps);
    // The folder keeps its name, and no other build is left beside it.
    std::vector<std::string> builds;
    for (const auto& entry : fs::directory_iterator(node.exec())) {
        const std::string name = entry.path().filename().string();
        if (name == GetParam() || name.starts_with("Vornu_Node")) builds.push_back(name);
    }
    EXPECT_EQ(builds, std::vector<std::string>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(AppFolder, UpdateEndToEndFolder, ::testing::Values("Vornu_Node", "vornu"),
                         [](const auto& folder) { return folder.param; });

// Under systemd the hand-over ends within the unit's life: the updater swaps
// the builds and starts nothing, the driver exits 1 once it has ended, and
// the service's restart of the launcher brings up the next build.
TEST(UpdateEndToEnd, SlowUnderAServiceManagerTheSwapEndsBeforeTheDriverAndTheLauncherStartsIt) {
    DriverInstallation node;
    node.serve_next_build();
    const Digests oldBuild = folder_digests(node.app());
    auto driver = node.start_driver({}, {{"INVOCATION_ID", "e2e-unit"}});
    const auto ended = node.driver_end(*driver);
    ASSERT_TRUE(ended) << node.log();
    EXPECT_EQ(ended->text(), "exit code: 1") << node.log();
    expect_in_order(node.log(), {"[AutoUpdate] Restarting with new version...",
                                 "[AutoUpdate] Update script finished, exiting"});
    // What the unit's control-group kill would find: nothing.
    EXPECT_TRUE(test::live_descendants().empty());

    Lines steps = kSwapSteps;
    steps.push_back("Under a service manager: it starts the node");
    expect_in_order(node.updater_log(), steps);
    EXPECT_EQ(node.updater_log().find("Launcher started"), std::string::npos);
    EXPECT_EQ(file_digest(node.app() / "srcug" / "vask" / "Vornu_Node"),
              file_digest(VORNU_NEXT_NODE));
    EXPECT_FALSE(fs::exists(node.staged()));
    const std::vector<fs::path> moved(fs::directory_iterator(node.to_delete()), {});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(folder_digests(moved[0]), oldBuild);

    auto restarted = node.start(node.app() / "Vornu_Node", {}, {{"INVOCATION_ID", "e2e-unit"}});
    const Json handshake = node.first_handshake();
    ASSERT_TRUE(handshake.is_object()) << node.log();
    EXPECT_EQ(header(handshake, "nodeversion"), kNext);
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(node.to_delete()); }, 60s));
}

// A staged build that lost its launcher before the swap is never put in
// place: the updater starts the running build again.
TEST(UpdateEndToEnd, SlowANewBuildWithoutItsLauncherLeavesTheOldBuildToStartAgain) {
    DriverInstallation node;
    node.serve_next_build();
    const Digests oldBuild = folder_digests(node.app());
    auto driver = node.start_driver({"drop-new-launcher"});
    const auto ended = node.driver_end(*driver);
    ASSERT_TRUE(ended) << node.log();
    EXPECT_EQ(ended->text(), "exit code: 0") << node.log();

    EXPECT_TRUE(node.log_reaches("Update driver started with 0 arguments")) << node.log();
    EXPECT_EQ(folder_digests(node.app()), oldBuild);
    const std::string updaterLog = node.updater_log();
    expect_in_order(updaterLog, {"New build missing or without its launcher",
                                 "Launcher started: " + (node.app() / "Vornu_Node").string()});
    EXPECT_EQ(updaterLog.find("Old build set aside"), std::string::npos);
    EXPECT_TRUE(node.server.node_socket_records("handshake").empty());
}

// Whatever fails on the way, the running build stays as it was and the node
// keeps running: the version gate reports the run's error and backs off.
TEST(UpdateEndToEnd, AFailedUpdateLeavesTheRunningBuildIntactAndTheNodeRunning) {
    // A build the update would take: its launcher, node binary and runtime.
    const auto serve_build = [](DriverInstallation& node) {
        const fs::path archive = node.dir.path() / "small.zip";
        test::write_zip_archive(archive,
                                {{"Vornu_Node", "#!/bin/sh\nexit 0\n", 0100755},
                                 {"srcug/vask/Vornu_Node", "the next build", 0100755},
                                 {"runtime/Vornu_Node_Runtime", "#!/bin/sh\nexit 0\n", 0100755}});
        node.store.serve_release(kNext, archive, kNextDate);
    };
    const auto step_failed = [](const char* step, int attempts = 10) {
        return fmt::format("Step \"{}\" failed after {} attempts", step, attempts);
    };
    struct Case {
        const char* name;
        std::function<void(DriverInstallation&)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"corrupted archive",
         [](DriverInstallation& node) {
             const fs::path archive = node.dir.write_file("bad.zip", "PK\x03\x04 not a zip");
             node.store.serve_release(kNext, archive, kNextDate);
         },
         step_failed("unpackArchive")},
        {"wrong digest",
         [&](DriverInstallation& node) {
             serve_build(node);
             node.store.serve_manifest(
                 kNext, {{"buildDate", kNextDate}, {"sha256", sha256_hex("another build")}});
         },
         step_failed("downloadUpdateArchive", 2)},
        {"entry outside the archive",
         [](DriverInstallation& node) {
             const fs::path archive = node.dir.path() / "escape.zip";
             test::write_zip_archive(archive,
                                     {{"Vornu_Node", "#!/bin/sh\n", 0100755}, {"../x", "outside"}});
             node.store.serve_release(kNext, archive, kNextDate);
         },
         step_failed("unpackArchive")},
        {"node binary missing",
         [](DriverInstallation& node) {
             const fs::path archive = node.dir.path() / "no-binary.zip";
             test::write_zip_archive(
                 archive, {{"Vornu_Node", "#!/bin/sh\nexit 0\n", 0100755},
                           {"runtime/Vornu_Node_Runtime", "#!/bin/sh\nexit 0\n", 0100755}});
             node.store.serve_release(kNext, archive, kNextDate);
         },
         step_failed("promoteNewBuild", 1)},
        {"runtime wrapper missing",
         [&](DriverInstallation& node) {
             serve_build(node);
             fs::remove(node.app() / "runtime" / "Vornu_Node_Runtime");
         },
         step_failed("prepareLauncherExe")},
        {"updater never signals",
         [&](DriverInstallation& node) {
             serve_build(node);
             node.dir.write_file(
                 "exec/Vornu_Node/srcug/commonModules/autoUpdates/updateModuleScript.js",
                 "setInterval(() => {}, 1000);\n");
         },
         step_failed("applyUpdate")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverInstallation node;
        c.prepare(node);
        const Digests oldBuild = folder_digests(node.app());
        auto driver = node.start_driver({"quick"});

        ASSERT_TRUE(wait_until([&] { return fs::exists(node.backoff_file()); }, 120s))
            << node.log();
        EXPECT_FALSE(driver->try_wait()) << node.log();
        EXPECT_EQ(Json::parse(test::read_file(node.backoff_file())),
                  (Json{{"backoffMs", 10000},
                        {"RestartInProgress", false},
                        {"UpdateCheckInProgress", false}}));
        // The first attempt's failure; the others do not fetch the same release again.
        const std::string heldOff = std::string("Not downloading ") + kNext + " (SHA-256 ";
        expect_in_order(node.log(),
                        {c.error, "[AutoUpdate] Update failed after 3 attempts: " + heldOff,
                         c.error, "[AutoUpdate] Update process finished",
                         "[AutoUpdate] Update failed: " + heldOff, c.error});
        // No updater outlives the run below the driver.
        std::vector<pid_t> left;
        for (pid_t pid : descendants_of(driver->pid(), list_processes()))
            if (test::process_alive(pid)) left.push_back(pid);
        EXPECT_TRUE(left.empty());
        EXPECT_EQ(folder_digests(node.app()), oldBuild);
        EXPECT_FALSE(fs::exists(node.launcher_dir() / "x"));
        EXPECT_FALSE(fs::exists(node.exec() / ".staging" / "x"));
    }
}

}  // namespace
}  // namespace vornu
