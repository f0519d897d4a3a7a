#include "node/main2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/base64.h"
#include "core/config/runtime_paths.h"
#include "core/env.h"
#include "core/json.h"
#include "core/process/process_tree.h"
#include "core/sha256.h"
#include "node/configs/config_handler.h"
#include "node/workers/state/worker_runtime_state.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/flow_rig.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/job_reports.h"
#include "tests/support/poll_until.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using test::StandInTools;

namespace fs = std::filesystem;
using test::EnvGuard;
using test::FakeServerSession;
using test::read_file;
using test::TempDir;

struct NodeRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The staged node binary started with its data under the test's folder and
// the extra variables; its streams go to files in that folder.
class NodeProcess {
  public:
    NodeProcess(const TempDir& tmp, const std::map<std::string, std::string>& extra,
                const std::string& program = VORNU_APP_DIR "/srcug/vask/Vornu_Node")
        : outPath_((tmp.path() / "stdout.txt").string()),
          errPath_((tmp.path() / "stderr.txt").string()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> envStrings = env_for_child(extra);
        std::vector<char*> envp;
        for (auto& entry : envStrings)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~NodeProcess() { kill_now(); }

    // Waits for the process to end by itself.
    NodeRun wait() {
        NodeRun run;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
        }
        pid_ = -1;
        run.out = read_file(outPath_);
        run.err = read_file(errPath_);
        return run;
    }
    pid_t pid() const { return pid_; }
    // True while the process has not ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    // The node runs until killed: ends it and returns what it wrote.
    NodeRun kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return NodeRun{-1, read_file(outPath_), read_file(errPath_)};
    }

  private:
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
};

NodeRun run_node(const TempDir& tmp, const std::map<std::string, std::string>& extra) {
    return NodeProcess(tmp, extra).wait();
}

// The node's configuration variables are cleared so only the test's reach the child.
class NodeStartup : public ::testing::Test {
  protected:
    NodeStartup() {
        for (auto key : NODE_CONFIG_KEYS)
            env.unset(std::string(key));
        for (const char* key :
             {"vornuConfig", "maxLogSizeMB", "inContainer", "VORNU_FLATPAK", "DATA", "pluginsDir",
              "debugBlocking", "runTests", "nodeForcePolling", "executedByTray",
              "healthcheckcpuWorkers", "healthcheckgpuWorkers", "transcodecpuWorkers",
              "transcodegpuWorkers"})
            env.unset(key);
    }

    std::string root() const { return (tmp.path() / "root").string(); }
    std::string config_file() const { return root() + "/configs/Vornu_Node_Config.json"; }
    std::string log_file() const { return root() + "/logs/Vornu_Node_Log.txt"; }

    // Each text must follow the previous one in `log`.
    static void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& text : texts) {
            const size_t found = log.find(text, at);
            ASSERT_NE(found, std::string::npos)
                << "missing after offset " << at << ": " << text << "\n"
                << log;
            at = found + text.size();
        }
    }

    // Waits until the log holds `text` (or 60 s pass).
    bool log_reaches(const std::string& text) const {
        return test::poll_until(
            [&] { return read_file(log_file()).find(text) != std::string::npos; },
            std::chrono::seconds(60));
    }

    EnvGuard env;
    TempDir tmp;
};

TEST_F(NodeStartup, FirstStartConnectsRegistersAndLogsInOrder) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    server.on_node_connect(
        Json::parse(R"([{"event":"/node/connected","args":[{"serverVersion":"2.81.01"}]}])"));
    const std::string secret = "e2e-secret-api-key-0123";
    NodeProcess node(tmp, {{"rootDataPath", root()},
                           {"serverURL", server.base_url()},
                           {"apiKey", secret},
                           {"transcodecpuWorkers", " 2 "},
                           {"healthcheckgpuWorkers", "two"}});
    ASSERT_TRUE(log_reaches("Node connected & registered, count:1")) << read_file(log_file());
    const NodeRun run = node.kill_now();
    EXPECT_EQ(run.err, "");

    const std::string log = read_file(log_file());
    expect_in_order(log, {
                             "[INFO] Vornu_Node - Logger started\n",
                             "[INFO] Vornu_Node - Starting Vornu_Node_Vask\n",
                             "[INFO] Vornu_Node - Config path: \"" + config_file() + "\"\n",
                             "[INFO] Vornu_Node - {\n  \"nodeName\": ",
                             "\n  \"apiKey\": \"*****\",\n",
                             "\n  \"nodeID\": ",
                             "\n}\n",
                             "[INFO] Vornu_Node - Config validation passed\n",
                             "[INFO] Vornu_Node - Checking Server version\n",
                             "[INFO] Vornu_Node - version: " + app_version() + ", buildDate: ",
                             "[INFO] Vornu_Node - platform_arch_isdocker: linux_x64_docker_false\n",
                             "[INFO] Vornu_Node - Starting Vornu_Node\n",
                             "[INFO] Vornu_Node - Preparing environment\n",
                             "[INFO] Vornu_Node - forcePolling: false\n",
                             "[INFO] Vornu_Node - Setting transcodecpuWorkers to 2\n",
                             "[INFO] Vornu_Node - Node connected & registered, count:1\n",
                         });
    EXPECT_EQ(log.find("healthcheckgpuWorkers"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(run.out.find(secret), std::string::npos);

    const std::string saved = read_file(config_file());
    EXPECT_EQ(saved.rfind("{\n  \"startPaused\": false,\n  \"nodeName\": ", 0), 0u) << saved;
    const Json file = Json::parse(saved);
    EXPECT_EQ(file.size(), 17u);
    EXPECT_EQ(file["apiKey"], secret);  // an environment value persists in the file
    EXPECT_NE(saved.find("\"priority\": -1.0,"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() + "/configs"), fs::directory_iterator()),
              1);

    // The registration payload carries the seeds and the count so far.
    const Json handshake = server.node_socket_records("handshake", 1).at(0);
    const auto config = base64_decode(handshake.at("headers").at("config").get<std::string>());
    ASSERT_TRUE(config);
    const Json payload = Json::parse(*config);
    EXPECT_EQ(payload.at("seededWorkerLimits"), Json::parse(R"({"transcodecpu":2})"));
    EXPECT_EQ(payload.at("nodeRegisteredCount"), 0);
    EXPECT_EQ(payload.at("apiKey"), secret);
    EXPECT_EQ(handshake.at("headers").at("x-api-key"), secret);
}

TEST_F(NodeStartup, OnlyTheExactTextTrueForcesPolling) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    struct Case {
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"true", "[INFO] Vornu_Node - forcePolling: true\n"},
        {"TRUE", "[INFO] Vornu_Node - forcePolling: false\n"},
        {"1", "[INFO] Vornu_Node - forcePolling: false\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root());
        NodeProcess node(tmp, {{"rootDataPath", root()},
                               {"serverURL", server.base_url()},
                               {"nodeForcePolling", c.value}});
        EXPECT_TRUE(log_reaches("forcePolling: ")) << c.value;
        node.kill_now();
        EXPECT_NE(read_file(log_file()).find(c.line), std::string::npos) << c.value;
    }
}

TEST_F(NodeStartup, ServerUrlWithAnotherSchemeEndsTheStart) {
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()}, {"serverURL", "ftp://x"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Vornu_Node_Vask failed: serverURL must start with http:// or https://\n");
    EXPECT_NE(read_file(log_file()).find("Config validation passed"), std::string::npos);
}

// Test mode runs the self-tests in the foreground; the package self-test
// installs from the npm registry through the staged pnpm.
TEST_F(NodeStartup, SlowTestModeWithBrokenFfmpegExitsOneAndNeverConnects) {
    FakeServerSession server;
    StandInTools tools;
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()},
                                       {"serverURL", server.base_url()},
                                       {"runTests", "true"},
                                       {"BUILD_DATE", build_app_context(RuntimePaths{}).buildDate},
                                       {"ffmpegPath", tools.write_tool("ffmpeg", "exit 1")}});
    EXPECT_EQ(run.exitCode, 1);
    const std::string log = read_file(log_file());
    expect_in_order(log,
                    {"Preparing environment\n", "forcePolling: false\n", "Running binary tests\n",
                     "Binary test 2: ffmpegPath not working\n", "Running scanner tests\n",
                     "config.buildDate:", "[ERROR] Vornu_Node - Tests fail. Exiting 1.\n"});
    EXPECT_EQ(log.find("Checking Server version"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(server.node_socket_records().empty());
}

TEST_F(NodeStartup, SlowTestModeWithWorkingToolsExitsZero) {
    StandInTools tools;
    // ccextractor is not packaged: the stand-in finds the clip's captions.
    const std::string ccextractor =
        tools.write("CCExtractor 0.96\n",
                    "[ -f \"$5\" ] || { printf 'Failed to open input\\n' >&2; exit 5; }\n"
                    "pause 0.1; printf 'Caption block\\n' >&2; pause 5");
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()},
                                       {"runTests", "true"},
                                       {"BUILD_DATE", build_app_context(RuntimePaths{}).buildDate},
                                       {"ffmpegPath", "/usr/bin/ffmpeg"},
                                       {"ccextractorPath", ccextractor}});
    const std::string log = read_file(log_file());
    EXPECT_EQ(run.exitCode, 0) << log;
    expect_in_order(log,
                    {"Binary test 2: ffmpegPath working\n", "Scanner test 4: CCExtractor working\n",
                     "[TRACE] Vornu_Node - Tests success. Exiting 0.\n"});
    EXPECT_EQ(log.find("Tests fail"), std::string::npos);
}

// The server's restart command to a node in a container: acknowledged, then
// the node waits (empty request queue, 5 s), logs its line, 1 s, exit 0.
TEST_F(NodeStartup, SlowRestartCommandInAContainerEndsTheNodeWithExitCodeZero) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    server.on_node_connect(Json::parse(R"([
        {"event":"/node/connected","args":[{"serverVersion":"2.81.01"}]},
        {"event":"/api/v2/restart-node","args":[]}])"));
    const auto start = std::chrono::steady_clock::now();
    const NodeRun run = run_node(
        tmp, {{"rootDataPath", root()}, {"serverURL", server.base_url()}, {"inContainer", "true"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(run.exitCode, 0);
    const std::string log = read_file(log_file());
    expect_in_order(log, {"[INFO] Vornu_Node - Node restart command received\n",
                          "[INFO] Vornu_Node - Restarting in Docker, process will exit and "
                          "service will restart\n"});
    const Json acks = server.node_socket_records("event", 1);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks[0].at("event"), "/api/v2/restart-node-response");
    EXPECT_EQ(acks[0].at("args"), Json::parse("[200]"));
}

// A copy of the staged application whose script runtime exits at once without
// reading its request.
fs::path app_with_runtime_that_exits_at_once(const TempDir& tmp) {
    const fs::path app = tmp.path() / "stage" / "Vornu_Node";
    fs::create_directories(app / "runtime");
    fs::copy(VORNU_APP_DIR "/srcug", app / "srcug", fs::copy_options::recursive);
    fs::copy(VORNU_APP_DIR "/assets", app / "assets", fs::copy_options::recursive);
    const fs::path runtime = app / "runtime" / "Vornu_Node_Runtime";
    tmp.write_file(fs::relative(runtime, tmp.path()).string(), "#!/bin/sh\nexit 3\n");
    fs::permissions(runtime, fs::perms::owner_all);
    return app;
}

// The node writes a scan request larger than a pipe buffer to a runner that
// has already gone: the write fails, the scan is answered, the node lives on.
TEST_F(NodeStartup, WriteToARunnerThatHasExitedIsAnErrorNotTheNodesEnd) {
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    const std::string path = "/absent/" + std::string(100000, 'a') + ".mkv";
    server.on_node_connect(
        Json::array({Json{{"event", "/node/connected"},
                          {"args", Json::parse(R"([{"serverVersion":"2.81.01"}])")}},
                     Json{{"event", "/api/v2/scan-individual-file"},
                          {"args", Json::array({Json{{"requestID", "big"},
                                                     {"file", {{"_id", path}, {"file", path}}},
                                                     {"scanTypes",
                                                      {{"exifToolScan", true},
                                                       {"mediaInfoScan", false},
                                                       {"closedCaptionScan", false}}}}})}}}));
    const fs::path app = app_with_runtime_that_exits_at_once(tmp);
    NodeProcess node(tmp, {{"rootDataPath", root()}, {"serverURL", server.base_url()}},
                     (app / "srcug" / "vask" / "Vornu_Node").string());
    Json answer;
    test::poll_until(
        [&] {
            for (const Json& record :
                 server.node_socket_records("event", 0, std::chrono::seconds(0)))
                if (record.at("event") == "/api/v2/scan-individual-file-response")
                    answer = record.at("args");
            return !answer.is_null() || !node.running();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(node.running()) << read_file(log_file());
    ASSERT_FALSE(answer.is_null()) << read_file(log_file());
    EXPECT_EQ(answer.at(0).at("requestID"), "big");
}

// The server's side of a node that registers, syncs its plugins (the fake
// server's archive holds the encoder-test stand-in, and the encoder check
// meets a stand-in ffmpeg that fails at once; the sync still ends) and then works: relays are
// taken, worker limits polled, global settings read, and every request for a task answered
// "requestNewItem", so workers stay until they are told to stop.
class WorkingNode : public NodeStartup {
  protected:
    void serve(const Json& limits, const Json& settings = Json::object()) {
        auto ok = [](const Json& body) { return Json{{"status", 200}, {"body", body}}; };
        server.set_reply("POST", "/api/v2/nodes/version-check", ok({{"version", app_version()}}));
        server.on_node_connect(
            Json::parse(R"([{"event":"/node/connected","args":[{"serverVersion":"2.81.01"}]}])"));
        server.set_reply("POST", "/api/v2/update-node-relay", ok(Json::object()));
        server.set_reply("POST", "/api/v2/poll-worker-limits", ok(limits));
        server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                    "SettingsGlobalJSONDB", ok(settings));
        server.set_reply("POST", "/api/v2/get-new-task", ok(Json::array({"requestNewItem"})));
        server.set_reply("POST", "/api/v2/log-job-report", ok(Json::object()));
    }
    // `ffmpeg`: the tool's path; by default a stand-in that fails at once.
    void start(std::string ffmpeg = "") {
        if (ffmpeg.empty()) ffmpeg = tools.write_tool("ffmpeg", "exit 1");
        node.emplace(tmp, std::map<std::string, std::string>{{"rootDataPath", root()},
                                                             {"serverURL", server.base_url()},
                                                             {"apiKey", "key"},
                                                             {"pollInterval", "1000"},
                                                             {"ffmpegPath", ffmpeg}});
    }

    // The parsed `data` of every request to `path` so far, in arrival order.
    std::vector<Json> data_sent_to(const std::string& path) {
        std::vector<Json> sent;
        for (const auto& record : server.requests())
            if (record["path"] == path)
                sent.push_back(Json::parse(record["body"].get<std::string>())["data"]);
        return sent;
    }
    // Waits (up to 120 s) for a request to `path`, after the first `skip`
    // ones, whose data passes `test`.
    std::optional<Json> wait_for(const std::string& path,
                                 const std::function<bool(const Json&)>& test, size_t skip = 0) {
        std::optional<Json> found;
        test::poll_until(
            [&] {
                const std::vector<Json> sent = data_sent_to(path);
                for (size_t at = skip; at < sent.size() && !found; ++at)
                    if (test(sent[at])) found = sent[at];
                return found.has_value();
            },
            std::chrono::seconds(120));
        return found;
    }
    // Waits (up to 120 s) for the node to be ready for work: a relay after
    // the first `skip` ones (relays start once it is registered and its
    // plugins are synced). With the real ffmpeg the first sync's encoder
    // check takes a minute of its own on a loaded machine, so what a test
    // waits for next gets its own time.
    bool wait_until_ready(size_t skip = 0) {
        return wait_for(
                   "/api/v2/update-node-relay", [](const Json&) { return true; }, skip)
            .has_value();
    }
    std::optional<Json> task_request_from(const std::function<bool(const std::string&)>& worker) {
        return wait_for("/api/v2/get-new-task",
                        [&](const Json& data) { return worker(data.value("workerID", "")); });
    }

    FakeServerSession server;
    StandInTools tools;
    std::optional<NodeProcess> node;
};

const Json ONE_TRANSCODE_WORKER =
    Json::parse(R"({"workerLimits":{"transcodecpu":1},"queueLengths":{"transcodecpu":1}})");

TEST_F(WorkingNode, AScheduledWorkerAsksForTasksShowsInTheRelayAndEndsWhenKilled) {
    serve(ONE_TRANSCODE_WORKER);
    start();
    const auto first = task_request_from([](const std::string& id) { return !id.empty(); });
    ASSERT_TRUE(first) << read_file(log_file());
    const std::string id = (*first)["workerID"];
    EXPECT_EQ(
        *first,
        (Json{{"nodeID", (*first)["nodeID"]}, {"workerID", id}, {"workerType", "transcodecpu"}}));

    const auto shown = wait_for("/api/v2/update-node-relay",
                                [&](const Json& data) { return data["workers"].contains(id); });
    ASSERT_TRUE(shown) << read_file(log_file());
    EXPECT_EQ((*shown)["workers"][id]["workerType"], "transcodecpu");
    EXPECT_EQ((*shown)["workers"][id]["bypassWorkerLimits"], false);

    EXPECT_EQ(server.emit_to_node("/api/v2/kill-worker", Json::array({{{"workerID", id}}})), 1);
    // With a limit of 1 the next worker starts only once the killed one has
    // ended and left the registry.
    const auto next =
        task_request_from([&](const std::string& other) { return !other.empty() && other != id; });
    ASSERT_TRUE(next) << read_file(log_file());
    const size_t relays = data_sent_to("/api/v2/update-node-relay").size();
    const auto later = wait_for(
        "/api/v2/update-node-relay",
        [&](const Json& data) {
            return data["workers"].contains((*next)["workerID"].get<std::string>());
        },
        relays);
    ASSERT_TRUE(later);
    EXPECT_FALSE((*later)["workers"].contains(id));
    const Json acks = server.node_socket_records("event", 1);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks[0]["event"], "/api/v2/kill-worker-response");
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Node kill worker command received: " + id), std::string::npos);
    EXPECT_EQ(log.find("panicked"), std::string::npos) << log;
}

TEST_F(WorkingNode, AnAutomationRunLaunchesAWorkerForItsFileAndAnswersTrue) {
    serve(Json::object());  // no limits: only the automation launches
    start();
    // Relays start once the node is registered and its plugins are synced.
    ASSERT_TRUE(wait_for("/api/v2/update-node-relay", [](const Json&) { return true; }))
        << read_file(log_file());
    EXPECT_EQ(server.emit_to_node("/api/v2/run-automation",
                                  Json::array({{{"runId", "run-1"},
                                                {"priorityFileId", "file-1"},
                                                {"bypassWorkerLimits", true}}})),
              1);
    const auto asked = task_request_from([](const std::string& id) { return !id.empty(); });
    ASSERT_TRUE(asked) << read_file(log_file());
    EXPECT_EQ((*asked)["workerType"], "transcodecpu");
    EXPECT_EQ((*asked)["automation"], (Json{{"priorityFileId", "file-1"}}));
    bool answered = false;
    test::poll_until(
        [&] {
            for (const auto& record : server.node_socket_records("event"))
                answered |= record["event"] == "/api/v2/run-automation-response" &&
                            record["args"] == Json::parse(R"([{"runId":"run-1","success":true}])");
            return answered;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(answered);
}

// One item through a working node with the real ffmpeg: a copy of a 10 s clip
// in the test's library, read at its own pace (-re) so that the tool runs
// about as long as the clip.
enum class Item { Transcode, HealthCheck };

void PrintTo(Item item, std::ostream* out) {
    *out << (item == Item::Transcode ? "Transcode" : "HealthCheck");
}

class ItemNode : public WorkingNode {
  protected:
    ItemNode() {
        fs::create_directories(lib());
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 10}), clip());
        digest = *sha256_file_hex(clip());
    }

    std::string lib() const { return tmp.str() + "/lib"; }
    std::string clip() const { return lib() + "/clip.mkv"; }
    fs::path work_dir() const { return tmp.path() / "cache" / "vornu-workDir2-j1"; }

    // Hands the item to the first worker of its type and starts the node;
    // returns that worker's id once its tool runs (a transcode's output
    // begun), or the empty text when it never did.
    std::string start_item(Item item) {
        const std::string type = item == Item::Transcode ? "transcodecpu" : "healthcheckcpu";
        serve(Json{{"workerLimits", {{type, 1}}}, {"queueLengths", {{type, 1}}}});
        server.set_reply("POST", "*", Json{{"status", 200}, {"body", Json::object()}});
        const Json task =
            item == Item::Transcode
                ? test::rig_task(tmp.str(), clip(),
                                 {{"decisionMaker", {{"settingsVideo", true}}},
                                  {"ffmpeg", true},
                                  {"preset",
                                   "-re<io>-map 0 -c:v libx264 -preset ultrafast -threads 1 "
                                   "-c:a copy"},
                                  {"container", ".mkv"}})
                : test::rig_task(tmp.str(), clip(), {{"ffmpegscan", true}},
                                 {{"thoroughHealthCheckCpuExtraInputArgs", "-re"}});
        server.queue_replies("POST", "/api/v2/get-new-task",
                             {Json{{"status", 200}, {"body", Json::array({"newFile", task})}}});
        start("/usr/bin/ffmpeg");
        if (!wait_until_ready()) return "";

        const auto asked = task_request_from([](const std::string& id) { return !id.empty(); });
        if (!asked) return "";
        const std::string id = (*asked)["workerID"];
        const std::string running = "Worker[" + id + "]:Subworker:Running CLI";
        const auto lines =
            test::wait_for_job_report_line(server, running, std::chrono::seconds(120));
        if (std::find(lines.begin(), lines.end(), running) == lines.end()) return "";
        const bool tool_runs = test::poll_until(
            [&] {
                std::error_code ec;
                const bool output_begun =
                    item == Item::HealthCheck || (!fs::is_empty(work_dir(), ec) && !ec);
                return output_begun && !test::processes_mentioning(clip()).empty();
            },
            std::chrono::seconds(120));
        return tool_runs ? id : "";
    }

    std::string digest;
};

struct StopCase {
    const char* name;
    Item item;
    bool kill;  // the server kills the worker rather than cancelling its item
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class ItemStop : public ItemNode, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ItemStop, SlowTheServersStopEndsTheRunningItemCancelledAndLeavesNothingRunning) {
    const StopCase c = GetParam();
    const std::string id = start_item(c.item);
    ASSERT_FALSE(id.empty()) << read_file(log_file());
    const std::string event = c.kill ? "/api/v2/kill-worker" : "/api/v2/cancel-worker-item";
    Json command = {{"workerID", id}};
    if (!c.kill) command["cause"] = "user";
    EXPECT_EQ(server.emit_to_node(event, Json::array({command})), 1);

    const auto end = wait_for("/api/v2/item-proc-end", [](const Json&) { return true; });
    ASSERT_TRUE(end) << read_file(log_file());
    const Json obj = (*end)["obj"];
    EXPECT_EQ(obj["status"],
              c.item == Item::Transcode ? "transcodeCancelled" : "healthcheckCancelled");
    EXPECT_TRUE(obj["stagedLog"].get<std::string>().starts_with(c.kill ? CANCEL_REASON_KILLED
                                                                       : CANCEL_REASON_USER))
        << obj["stagedLog"];
    // The tool has ended before the item does, and a transcode's partial
    // output has gone with it; the library file is untouched.
    EXPECT_TRUE(test::processes_mentioning(lib()).empty());
    if (c.item == Item::Transcode) {
        EXPECT_TRUE(fs::is_empty(work_dir()));
    }
    EXPECT_EQ(*sha256_file_hex(clip()), digest);

    // The stopped worker is reaped: with a limit of 1 the next worker asks
    // for a task only once it has left the registry, and later relays no
    // longer list it.
    const auto next =
        task_request_from([&](const std::string& other) { return !other.empty() && other != id; });
    ASSERT_TRUE(next) << read_file(log_file());
    const size_t relays = data_sent_to("/api/v2/update-node-relay").size();
    const auto later = wait_for(
        "/api/v2/update-node-relay", [](const Json&) { return true; }, relays);
    ASSERT_TRUE(later) << read_file(log_file());
    EXPECT_FALSE((*later)["workers"].contains(id));

    bool acknowledged = false;
    for (const Json& record : server.node_socket_records("event", 1))
        acknowledged |=
            record["event"] == event + "-response" && record["args"] == Json::array({200});
    EXPECT_TRUE(acknowledged);
    const std::string log = read_file(log_file());
    EXPECT_NE(
        log.find(c.kill ? "Node kill worker command received: " + id
                        : "Node cancel worker item command received: " + id + ", cause: user"),
        std::string::npos);
    EXPECT_EQ(log.find("Worker " + id + " failed"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Items, ItemStop,
                         ::testing::Values(StopCase{"TranscodeCancel", Item::Transcode, false},
                                           StopCase{"TranscodeKill", Item::Transcode, true},
                                           StopCase{"HealthCheckCancel", Item::HealthCheck, false},
                                           StopCase{"HealthCheckKill", Item::HealthCheck, true}),
                         [](const ::testing::TestParamInfo<StopCase>& tested) {
                             return tested.param.name;
                         });

class KilledNode : public ItemNode, public ::testing::WithParamInterface<Item> {};

// The tools die with the node, however it ends: the parent-death signal of
// the child-process layer reaches them when the node is killed outright.
TEST_P(KilledNode, SlowNoProcessOfTheRunOutlivesTheNodeKilledMidRun) {
    test::become_subreaper();
    ASSERT_FALSE(start_item(GetParam()).empty()) << read_file(log_file());
    const std::vector<pid_t> run = descendants_of(node->pid(), list_processes());
    ASSERT_FALSE(run.empty());
    node->kill_now();

    // Orphans come to this process, which reaps them as they end.
    const std::vector<pid_t> alive = test::still_alive_after(run, std::chrono::seconds(5));
    EXPECT_TRUE(alive.empty()) << alive.size() << " of " << run.size() << " still alive";
    for (pid_t pid : alive)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::processes_mentioning(lib()).empty());
    EXPECT_EQ(*sha256_file_hex(clip()), digest);
}

INSTANTIATE_TEST_SUITE_P(Items, KilledNode, ::testing::Values(Item::Transcode, Item::HealthCheck),
                         [](const ::testing::TestParamInfo<Item>& tested) {
                             return ::testing::PrintToString(tested.param);
                         });

// A flow item on a node killed outright while a plugin runs ffmpeg. The flow
// is a marker as start plugin (one line per run), an ffmpeg transcode at the
// clip's own pace, and a copy to an output folder. Its progress lives in the
// staged record of the server's store, so a new node given the item "from
// staged" goes on with the plugin whose run was never recorded.
class KilledFlowNode : public ItemNode {
  protected:
    KilledFlowNode() {
        env.set("pluginsDir", plugins());
        test::install_test_flow_plugins(RuntimePaths{});
    }

    std::string plugins() const { return tmp.str() + "/plugins"; }
    std::string out_dir() const { return tmp.str() + "/out"; }
    int start_runs() const {
        const std::string marks = read_file(
            plugins() + "/FlowPlugins/CommunityFlowPlugins/test/marker/1.0.0/F1::start.ran");
        return static_cast<int>(std::count(marks.begin(), marks.end(), '\n'));
    }
    // Every job report line so far naming `text`, from any worker.
    std::vector<std::string> report_lines_with(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : test::job_report_lines(server.requests()))
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    // Hands the item to the next worker that asks, then starts a node and
    // waits until it is ready for work.
    void serve_item(bool from_staged) {
        Json task = test::rig_task(
            tmp.str(), clip(), {{"flowId", "F1"}, {"decisionMaker", {{"settingsFlows", true}}}});
        task["fromStaged"] = from_staged;
        server.queue_replies("POST", "/api/v2/get-new-task",
                             {Json{{"status", 200}, {"body", Json::array({"newFile", task})}}});
        const size_t relays = data_sent_to("/api/v2/update-node-relay").size();
        start("/usr/bin/ffmpeg");
        ASSERT_TRUE(wait_until_ready(relays)) << read_file(log_file());
    }
    // The runs recorded in the staged record for the plugin `id`.
    size_t staged_runs_of(const std::string& id) {
        const Json store = server.store();
        if (!store.contains("StagedJSONDB") || !store["StagedJSONDB"].contains(clip())) return 0;
        const Json& staged = store["StagedJSONDB"][clip()];
        for (const Json& state : staged["flowPluginHandler"]["flowPluginStates"])
            if (state["id"] == id) return state.value("runs", Json::array()).size();
        return 0;
    }
};

TEST_F(KilledFlowNode, SlowANewNodeGoesOnWithThePluginThatWasRunningAndNothingOfTheOldRunLives) {
    test::become_subreaper();
    serve(ONE_TRANSCODE_WORKER);
    server.set_reply("POST", "*", Json{{"status", 200}, {"body", Json::object()}});
    server.set_reply("POST", "/api/v2/cruddb", {{"action", "store"}});
    const Json flow = {
        {"_id", "F1"},
        {"name", "Main"},
        {"flowPlugins",
         Json::array({test::stored_flow_plugin("start", "marker", {{"pType", "start"}}),
                      test::stored_flow_plugin("enc", "ffmpegTranscode",
                                               {{"inputsDB", {{"realTime", true}}}}),
                      test::stored_flow_plugin("out", "copyToOutput",
                                               {{"inputsDB", {{"outputDirectory", out_dir()}}}})})},
        {"flowEdges", Json::array({test::stored_flow_edge("start", "1", "enc"),
                                   test::stored_flow_edge("enc", "1", "out")})}};
    server.seed_store({{"FlowsJSONDB", {{"F1", flow}}}, {"JobsJSONDB", {{"j1", {{"_id", "j1"}}}}}});
    ASSERT_NO_FATAL_FAILURE(serve_item(false));

    // The plugin's ffmpeg, the only process writing the transcode's output,
    // once the plugin's line about it has reached the job report (lines are
    // sent in order, so the turn's earlier ones have too).
    test::poll_until([&] { return !report_lines_with("Running ffmpeg").empty(); },
                     std::chrono::seconds(120));
    const std::string output = (work_dir() / "clip-x264.mkv").string();
    pid_t ffmpeg = 0;
    test::poll_until(
        [&] {
            const std::vector<int> found = test::processes_mentioning(output);
            if (!found.empty()) ffmpeg = found.front();
            return ffmpeg != 0;
        },
        std::chrono::seconds(120));
    ASSERT_NE(ffmpeg, 0) << read_file(log_file());
    const std::optional<pid_t> runner = parent_pid_of(ffmpeg);
    ASSERT_TRUE(runner);
    const std::vector<pid_t> run = descendants_of(node->pid(), list_processes());
    ASSERT_NE(std::find(run.begin(), run.end(), *runner), run.end());
    EXPECT_EQ(staged_runs_of("F1::start"), 1u);
    EXPECT_EQ(staged_runs_of("F1::enc"), 0u);
    node->kill_now();

    // Orphans come to this process, which reaps them as they end. The runner
    // ends its tools on the parent-death signal that the node's death sends it.
    const std::vector<pid_t> alive = test::still_alive_after(run, std::chrono::seconds(5));
    EXPECT_TRUE(alive.empty()) << alive.size() << " of " << run.size() << " still alive";
    EXPECT_FALSE(test::process_alive(ffmpeg));
    EXPECT_FALSE(test::process_alive(*runner));
    for (pid_t pid : alive)
        ::kill(pid, SIGKILL);

    ASSERT_NO_FATAL_FAILURE(serve_item(true));
    const auto inserted = wait_for("/api/v2/cruddb", [](const Json& data) {
        return data.value("collection", "") == "FileJSONDB" && data.value("mode", "") == "insert";
    });
    ASSERT_TRUE(inserted) << read_file(log_file());
    EXPECT_EQ((*inserted)["docID"], out_dir() + "/clip-x264.mkv");
    EXPECT_TRUE(fs::is_regular_file(out_dir() + "/clip-x264.mkv"));
    test::poll_until([&] { return !report_lines_with("File processing complete").empty(); },
                     std::chrono::seconds(60));
    EXPECT_EQ(report_lines_with("File processing complete").size(), 1u);
    EXPECT_EQ(report_lines_with("Item from staged, using existing flow").size(), 1u);
    EXPECT_EQ(report_lines_with("Found next plugin: F1::start ").size(), 1u);
    EXPECT_EQ(report_lines_with("Found next plugin: F1::enc ").size(), 2u);
    EXPECT_EQ(report_lines_with("Found next plugin: F1::out ").size(), 1u);
    EXPECT_EQ(start_runs(), 1);
    EXPECT_EQ(*sha256_file_hex(clip()), digest);
}

// The node hands over to the real updater, which starts the same build again
// from its launcher once the node has ended, whatever the application folder
// is called; the folder keeps its name.
class NodeRestart : public NodeStartup, public ::testing::WithParamInterface<std::string> {};

TEST_P(NodeRestart, SlowRestartCommandRestartsTheNodeThroughTheUpdater) {
    test::become_subreaper();
    FakeServerSession server;
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    server.on_node_connect(
        Json::parse(R"([{"event":"/node/connected","args":[{"serverVersion":"2.81.01"}]}])"));
    server.set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::object()}});
    const fs::path app = tmp.path() / "exec" / GetParam();
    fs::create_directories(app.parent_path());
    fs::copy(VORNU_APP_DIR, app, fs::copy_options::recursive);
    // No service manager in sight, whatever runs the tests.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho none\n";
    fs::permissions(bin / "systemctl", fs::perms(0755));
    env.unset("INVOCATION_ID");
    env.set("PATH", bin.string() + ":/usr/bin:/bin");

    NodeProcess node(tmp, {{"rootDataPath", root()}, {"serverURL", server.base_url()}},
                     (app / "srcug" / "vask" / "Vornu_Node").string());
    ASSERT_FALSE(server.node_socket_records("connection", 1, std::chrono::seconds(60)).empty());
    EXPECT_EQ(server.emit_to_node("/api/v2/restart-node"), 1);
    EXPECT_EQ(node.wait().exitCode, 0);
    // The restarted node connects again and clears the hand-over's signal file.
    EXPECT_EQ(server.node_socket_records("connection", 2, std::chrono::seconds(60)).size(), 2u);
    EXPECT_TRUE(log_reaches("[AutoUpdate] Cleaning up old update artifact: "));
    expect_in_order(
        read_file(log_file()),
        {"Node restart command received", "[AutoUpdate] Waiting for subprocess to start",
         "[AutoUpdate] Restarting...", "[AutoUpdate] Cleaning up old update artifact: "});
    EXPECT_NE(read_file(root() + "/logs/Vornu_Node_Updater_Log.txt")
                  .find("Launcher started: " + (app / "Vornu_Node").string()),
              std::string::npos);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(app.parent_path()), {}),
              std::vector<fs::path>{app});
    for (pid_t pid : test::live_descendants())
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(AppFolder, NodeRestart, ::testing::Values("Vornu_Node", "vornu"),
                         [](const auto& folder) { return folder.param; });

TEST_F(NodeStartup, BadOverrideEndsTheStartWithoutSavingIt) {
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()}, {"pollInterval", "abc"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Vornu_Node_Vask failed: invalid type: string \"abc\", expected u64\n");
    EXPECT_FALSE(fs::exists(config_file()));
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Starting Vornu_Node_Vask"), std::string::npos);
    EXPECT_EQ(log.find("Config validation passed"), std::string::npos);
}

}  // namespace
}  // namespace vornu
