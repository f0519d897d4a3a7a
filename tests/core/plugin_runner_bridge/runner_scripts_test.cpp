// The staged runner scripts of the application tree, spoken to through the
// node's request protocol, and a flow plugin run under the call protocol
// whose node goes away.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

class RunPluginScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();
        spec.runner_folder = "plugin-runner";
        spec.script = "run-plugin.js";
        spec.working_folder = VORNU_APP_DIR;
        spec.executable = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        spec.label = "Plugin runner";
    }
    std::string plugin(const std::string& source) {
        return dir.write_file("plugins/Community/plugin.js", source).string();
    }
    Result<Json> call(const Json& request) { return call_plugin_runner_bridge(spec, request); }

    test::TempDir dir;
    BridgeRunnerSpec spec;
};

const std::string kClassicPlugin = R"(
module.exports.dependencies = ['left-pad@1.3.0'];
module.exports.details = () => ({ id: 'demo', Stage: 'Pre-processing', Inputs: [] });
module.exports.plugin = async (file, librarySettings, inputs, otherArguments) => {
  console.log('{"ok":true,"value":"a plugin printing a fake reply"}');
  process.stdout.write('no line feed at the end');
  return { processFile: true, infoLog: `${file._id} ${inputs.level} ${otherArguments.workerType}` };
};
)";

TEST_F(RunPluginScriptTest, ClassicDetailsAndRun) {
    const std::string path = plugin(kClassicPlugin);
    auto details = call({{"mode", "plugin.classicDetails"},
                         {"pluginsRoot", dir.str()},
                         {"plugin", Json::object()},
                         {"pluginPath", path}});
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ((*details)["details"]["Stage"], "Pre-processing");
    EXPECT_EQ((*details)["dependencies"], Json::array({"left-pad@1.3.0"}));

    // Plugin console output never becomes the reply.
    auto run = call({{"mode", "plugin.runClassic"},
                     {"pluginPath", path},
                     {"file", {{"_id", "f1"}}},
                     {"librarySettings", Json::object()},
                     {"otherArgs", {{"workerType", "transcodecpu"}}},
                     {"pluginInputs", {{"level", 3}}}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(*run, Json::parse(R"({"processFile":true,"infoLog":"f1 3 transcodecpu"})"));
}

TEST_F(RunPluginScriptTest, FailuresAreOkFalseReplies) {
    struct Case {
        Json request;
        std::string error;
    };
    const std::string throwing =
        plugin("module.exports.details = () => { throw new Error('details broke'); };\n");
    const std::vector<Case> cases{
        {{{"mode", "plugin.runClassic"}, {"pluginPath", nullptr}}, "No plugin path was given"},
        {{{"mode", "plugin.classicDetails"}, {"pluginPath", throwing}}, "details broke"},
        {{{"mode", "plugin.nothing"}}, "Unknown plugin runner mode: plugin.nothing"},
        // Inline source is for flow plugins only.
        {{{"mode", "plugin.classicDetails"},
          {"plugin", {{"pluginRaw", "module.exports.details = () => 1;"}}},
          {"pluginPath", nullptr}},
         "No plugin path was given"},
    };
    for (const Case& c : cases) {
        auto result = call(c.request);
        ASSERT_FALSE(result.ok()) << c.request.dump();
        // ok:false with exit code 0: the reply's error alone.
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(RunPluginScriptTest, FlowDetailsFromInlineSourceOrPath) {
    auto inline_details = call(
        {{"mode", "plugin.details"},
         {"pluginsRoot", dir.str()},
         {"flowPlugin", {{"pluginRaw", "module.exports.details = () => ({ name: 'inline' });"}}},
         {"pluginPath", nullptr}});
    ASSERT_TRUE(inline_details.ok()) << inline_details.error();
    EXPECT_EQ((*inline_details)["name"], "inline");

    auto from_path = call({{"mode", "plugin.details"},
                           {"flowPlugin", Json::object()},
                           {"pluginPath", plugin(kClassicPlugin)}});
    ASSERT_TRUE(from_path.ok()) << from_path.error();
    EXPECT_EQ((*from_path)["id"], "demo");
}

TEST_F(RunPluginScriptTest, HardwareTestRepliesWithEnabledDevices) {
    dir.write_file("plugins/FlowPlugins/FlowHelpers/1.0.0/hardwareUtils.test.js",
                   "module.exports = async (args) => args.targetCodec === 'hevc'\n"
                   "  ? { enabledDevices: [{ encoder: 'hevc_vaapi' }] } : {};\n");
    for (const auto& [codec, devices] : std::vector<std::pair<std::string, Json>>{
             {"hevc", Json::parse(R"([{"encoder":"hevc_vaapi"}])")}, {"h264", Json::array()}}) {
        auto result = call({{"mode", "plugin.runHardwareUtilsTest"},
                            {"pluginsRoot", (dir.path() / "plugins").string()},
                            {"targetCodec", codec},
                            {"hardwareEncoding", true},
                            {"hardwareType", "auto"},
                            {"ffmpegPath", "ffmpeg"}});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["enabledDevices"], devices) << codec;
    }
}

// A flow plugin whose tool (a shell holding a `sleep 600` of its own, and
// `editor` when one is named) runs until it is killed, and whose run never
// replies.
std::string long_tool_plugin(bool own_group, const std::string& editor) {
    const std::string shell = (editor.empty() ? "" : editor + " & ") + "sleep 600 & wait";
    return std::string(R"(
const { spawn } = require('child_process');
module.exports.plugin = () => {
  spawn('sh', ['-c', )") +
           Json(shell).dump() + R"(], { stdio: 'ignore', detached: )" +
           (own_group ? "true" : "false") + R"( });
  return new Promise(() => {});
};
)";
}

// The call protocol's request frame for a flow run of the plugin at `path`.
std::string flow_run_frame(const std::string& path) {
    const Json request = {{"type", "runnerRequest"},
                          {"value",
                           {{"mode", "plugin.runFlow"},
                            {"pluginPath", path},
                            {"flowPlugin", Json::object()},
                            {"otherArgs", Json::object()}}}};
    return "@@VORNU_STDIO_RPC@@" + request.dump() + "\n";
}

// The runner exits and no tool below it is left (this process is their
// subreaper); whatever is left is killed so the next case starts clean.
void expect_runner_and_its_tools_end(ChildProcess& runner) {
    using namespace std::chrono_literals;
    // Wide margins for a loaded machine; it takes milliseconds.
    const bool runner_ended = runner.wait_for(10s).has_value();
    EXPECT_TRUE(runner_ended);
    const bool tools_ended = test::wait_until_no_descendants(10s, {runner.pid()});
    EXPECT_TRUE(tools_ended) << "left running";
    if (!runner_ended) runner.kill_tree();
    if (!tools_ended) {
        for (pid_t pid : test::live_descendants())
            ::kill(pid, SIGKILL);
    }
}

TEST_F(RunPluginScriptTest, AFlowRunWhoseNodeGoesAwayTakesItsToolsAlong) {
    using namespace std::chrono_literals;
    test::become_subreaper();
    // mkvpropedit edits in place: a stand-in that finishes its "edit" after a
    // pause shows that it is left to finish.
    const fs::path editor =
        dir.write_file("bin/mkvpropedit", "#!/bin/sh\nsleep 2\necho done >\"$1\"\n");
    fs::permissions(editor, fs::perms::owner_all);
    struct Case {
        const char* name;
        bool own_group;
        bool by_signal;  // SIGTERM, else standard input closing
        bool with_editor;
    };
    int run = 0;
    for (const Case& c :
         {Case{"input closes", false, false, false}, Case{"SIGTERM", true, true, false},
          Case{"input closes, tool in its own group", true, false, false},
          Case{"SIGTERM, tool in the runner's group", false, true, false},
          Case{"SIGTERM, an in-place editor below a tool in its own group", true, true, true},
          Case{"input closes, an in-place editor below the tool", false, false, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path edited = dir.path() / ("edited-" + std::to_string(run));
        const std::string path =
            dir.write_file(
                   "plugins/Flow/p" + std::to_string(run++) + ".js",
                   long_tool_plugin(c.own_group,
                                    c.with_editor ? editor.string() + " " + edited.string() : ""))
                .string();
        auto started = spawn_child(
            {.program = spec.executable.string(),
             .args =
                 {(fs::path(VORNU_APP_DIR) / "srcug/vask/plugin-runner/run-plugin.js").string()},
             .extra_env = {{"VORNU_VASK_STDIO_BRIDGE", "1"}},
             .stdin_mode = Stdio::Pipe,
             .new_process_group = true});
        ASSERT_TRUE(started.ok()) << started.error();
        const std::shared_ptr<ChildProcess> runner = *started;
        std::mutex lock;
        std::string out;
        std::thread reader([&] {
            runner->read_stdout([&](std::string_view chunk) {
                std::lock_guard guard(lock);
                out.append(chunk);
            });
        });
        // A failed assertion below still ends the runner and its reader.
        struct EndOnExit {
            ChildProcess& child;
            std::thread& thread;
            ~EndOnExit() {
                if (!thread.joinable()) return;
                child.kill_tree();
                thread.join();
            }
        } end_on_exit{*runner, reader};
        ASSERT_TRUE(runner->write_stdin(flow_run_frame(path)).ok());

        // The tool is reported as usual before anything happens to the node.
        pid_t tool = 0;
        test::poll_until([&] {
            std::lock_guard guard(lock);
            const size_t at = out.find("@@VORNU_STDIO_RPC@@{\"type\":\"proc_info\"");
            if (at == std::string::npos) return false;
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) return false;
            const Json frame = Json::parse(out.substr(at + 19, end - at - 19));
            tool = frame["procInfo"]["pid"].get<pid_t>();
            return true;
        });
        ASSERT_NE(tool, 0) << out;
        // Let the shell start its sleep, which the runner never heard of.
        ASSERT_TRUE(test::poll_until([&] {
            for (pid_t pid : test::live_descendants())
                if (pid != runner->pid() && pid != tool) return true;
            return false;
        }));
        // And the editor to be running as itself, not as the shell it forks from.
        ASSERT_TRUE(test::poll_until([&] {
            if (!c.with_editor) return true;
            for (pid_t pid : test::live_descendants())
                if (test::read_proc_file("/proc/" + std::to_string(pid) + "/comm") ==
                    "mkvpropedit\n")
                    return true;
            return false;
        }));

        if (c.by_signal) {
            ::kill(runner->pid(), SIGTERM);
        } else {
            runner->close_stdin();
        }
        expect_runner_and_its_tools_end(*runner);
        reader.join();
        // The editor ran to its end (the wait for the tools covers its pause).
        EXPECT_EQ(c.with_editor, fs::exists(edited));
        std::lock_guard guard(lock);
        EXPECT_EQ(out.find("runnerResponse"), std::string::npos) << out;
    }
}

// A node that dies may close the runner's output before its input closes or
// its SIGTERM is handled: the next frame the runner writes then fails, and
// the runner must still take its tools along rather than just exit.
TEST_F(RunPluginScriptTest, AFlowRunWhoseOutputIsNoLongerReadTakesItsToolsAlong) {
    test::become_subreaper();
    // The long tool, then a short one every 50 ms: each start and end is a
    // frame written to the gone reader.
    const std::string path = dir.write_file("plugins/Flow/chatty.js", R"(
const { spawn } = require('child_process');
module.exports.plugin = () => {
  spawn('sh', ['-c', 'sleep 600 & wait'], { stdio: 'ignore' });
  setInterval(() => spawn('true', [], { stdio: 'ignore' }), 50);
  return new Promise(() => {});
};
)")
                                 .string();
    // The reader takes the first frame and goes away.
    auto started = spawn_child(
        {.program = "/bin/sh",
         .args = {"-c", "\"$0\" \"$1\" | head -n 1", spec.executable.string(),
                  (fs::path(VORNU_APP_DIR) / "srcug/vask/plugin-runner/run-plugin.js").string()},
         .extra_env = {{"VORNU_VASK_STDIO_BRIDGE", "1"}},
         .stdin_mode = Stdio::Pipe,
         .new_process_group = true});
    ASSERT_TRUE(started.ok()) << started.error();
    const std::shared_ptr<ChildProcess> shell = *started;
    // Its input stays open all along.
    ASSERT_TRUE(shell->write_stdin(flow_run_frame(path)).ok());
    const std::string first = shell->read_all().out;
    EXPECT_NE(first.find("\"proc_info\""), std::string::npos) << first;
    expect_runner_and_its_tools_end(*shell);
}

// Under the request protocol (classic plugins, the scanner's reads) the node's
// death reaches the runner as SIGTERM too, and the tools it started go with it.
TEST_F(RunPluginScriptTest, AClassicRunWhoseNodeDiesTakesItsToolsAlong) {
    using namespace std::chrono_literals;
    test::become_subreaper();
    for (const bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "tool in its own group" : "tool in the runner's group");
        const std::string path =
            dir.write_file(std::string("plugins/Local/c") + (own_group ? "1" : "0") + ".js",
                           long_tool_plugin(own_group, ""))
                .string();
        auto started = spawn_child(
            {.program = spec.executable.string(),
             .args =
                 {(fs::path(VORNU_APP_DIR) / "srcug/vask/plugin-runner/run-plugin.js").string()},
             .stdin_mode = Stdio::Pipe,
             .stdout_mode = Stdio::Null,
             .new_process_group = true});
        ASSERT_TRUE(started.ok()) << started.error();
        const std::shared_ptr<ChildProcess> runner = *started;
        const Json request = {{"mode", "plugin.runClassic"}, {"pluginPath", path},
                              {"file", {{"_id", "f1"}}},     {"librarySettings", Json::object()},
                              {"otherArgs", Json::object()}, {"pluginInputs", Json::object()}};
        ASSERT_TRUE(runner->write_stdin(request.dump()).ok());
        runner->close_stdin();

        // The tool's shell and the sleep below it.
        ASSERT_TRUE(test::poll_until([] { return test::live_descendants().size() >= 3; }));

        ::kill(runner->pid(), SIGTERM);
        expect_runner_and_its_tools_end(*runner);
    }
}
}  // namespace
}  // namespace vornu
