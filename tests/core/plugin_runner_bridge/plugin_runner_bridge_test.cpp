/*
 * End-to-end tests that run a real JavaScript runner script through `call_plugin_runner_bridge`:
 * the request goes to the script as JSON on stdin and the reply is found in its stdout. The tests
 * also cover stderr logging, event lines, timeouts, cancellation and spawn failures, each reported
 * under the spec's label. Every test writes `run.js` into a fresh temp folder set as the working
 * folder, where `resolve_runner_script_path` looks for it.
 */
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/proc_info/proc_info_tracker.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/log_capture.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole request, then runs the body with `request` parsed.
const std::string kReadRequest = R"(
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => { const request = JSON.parse(input); main(request); });
)";

class PluginRunnerBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a runner that has already exited fails with EPIPE
        // ("Broken pipe") instead of killing the test process.
        ignore_sigpipe();  // as the node does at start
        spec.runner_folder = "test-runner";
        spec.script = "run.js";
        spec.working_folder = dir.path();
        spec.executable = dir.path() / "runtime" / "missing";  // "node" from PATH instead
        spec.label = "Test runner";
    }
    void write_runner(const std::string& body) {
        // Writes to the place the script is first looked for,
        // `srcug/vask/<runner_folder>/<script>`.
        dir.write_file("srcug/vask/test-runner/run.js", body);
    }
    test::TempDir dir;
    BridgeRunnerSpec spec;
};

// With no script anywhere, the error names the `srcug` path. Once `srcjs/vask/test-runner/run.js`
// exists, with `package.json` in the working folder, that path is returned. A directory at that
// path is not accepted as the script.
TEST_F(PluginRunnerBridgeTest, ScriptIsLookedForUnderTheSourcesFolder) {
    auto path = resolve_runner_script_path(spec);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(),
              "Test runner script not found: " + dir.str() + "/srcug/vask/test-runner/run.js");

    dir.write_file("srcjs/vask/test-runner/run.js", "");
    dir.write_file("package.json", "{}");
    path = resolve_runner_script_path(spec);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir.path() / "srcjs/vask/test-runner/run.js");

    fs::remove(dir.path() / "srcjs/vask/test-runner/run.js");
    fs::create_directories(dir.path() / "srcjs/vask/test-runner/run.js");
    EXPECT_FALSE(resolve_runner_script_path(spec).ok());  // a folder is not the script
}

// A log line that begins like a reply but is not valid JSON, and a line printed after the reply,
// do not stop the real reply from being found. The runner's working directory is the spec's
// working folder, and its stderr is logged once under the label.
TEST_F(PluginRunnerBridgeTest, ReplyAmongLogLinesAndStderrLogged) {
    write_runner(kReadRequest + R"(
function main(request) {
  console.log('starting {"ok" looks like a reply but is not');
  console.error('a warning');
  process.stdout.write(JSON.stringify({ ok: true, value: { echo: request, cwd: process.cwd() } }) + '\n');
  console.log('after the reply');
}
)");
    test::LogCapture capture;
    spec.logger = capture.logger();
    const Json request = {{"mode", "test.echo"}, {"n", 1}};
    auto result = call_plugin_runner_bridge(spec, request);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["echo"], request);
    EXPECT_EQ((*result)["cwd"], dir.str());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO Test runner stderr: a warning"});
}

TEST_F(PluginRunnerBridgeTest, TimeOutKillsTheRunnerWithItsGrandchild) {
    // As a subreaper, the test process inherits the orphaned `sleep`, so
    // `wait_until_no_descendants` can see whether the timeout kill reached it.
    test::become_subreaper();
    const fs::path pid_file = dir.path() / "grandchild.pid";
    write_runner(R"(
const { spawn } = require('child_process');
const child = spawn('sleep', ['60'], { stdio: 'ignore' });
require('fs').writeFileSync(')" +
                 pid_file.string() + R"(', String(child.pid));
setInterval(() => {}, 1000);
)");
    // Long enough for a runtime that starts slowly on a loaded machine to have
    // started its grandchild.
    spec.timeout = 10s;
    auto result = call_plugin_runner_bridge(spec, Json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Test runner timed out after 10 seconds");
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t grandchild = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::wait_until_no_descendants(5s));
    EXPECT_FALSE(test::process_alive(grandchild));
}

// The cancel check is called repeatedly while the runner runs, and returning true on its sixth
// call cancels the job. While the check runs, the runner is listed in the process tracker under
// its script path; after the bridge returns, it is no longer listed.
TEST_F(PluginRunnerBridgeTest, CancellationIsSeenQuicklyAndTheChildIsTrackedMeanwhile) {
    write_runner("setInterval(() => {}, 1000);\n");
    const std::string script = dir.str() + "/srcug/vask/test-runner/run.js";
    auto tracked = [&] {
        for (const auto& [pid, info] : snapshot_process_tracker()) {
            if (info.filename.find(script) != std::string::npos) return true;
        }
        return false;
    };
    std::atomic<bool> seen_tracked{false};
    std::vector<std::chrono::steady_clock::time_point> checks;
    auto result = call_plugin_runner_bridge(spec, Json::object(), {}, [&] {
        if (tracked()) seen_tracked = true;
        checks.push_back(std::chrono::steady_clock::now());
        return checks.size() == 6;
    });
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Test runner cancelled");
    EXPECT_TRUE(seen_tracked);
    EXPECT_FALSE(tracked());
    // The check is asked about every 100 ms (a poll of a second or more would
    // let a cancelled job run on), and the kill and joins after it are quick.
    // The upper bounds leave room for a loaded machine.
    ASSERT_EQ(checks.size(), 6u);
    // Six checks span five gaps, so the mean gap is the total span divided by 5.
    const auto mean_gap = (checks.back() - checks.front()) / 5;
    EXPECT_GE(mean_gap, 95ms);
    EXPECT_LT(mean_gap, 700ms);
    EXPECT_LT(returned - checks.back(), 5s);
}

// The 200 KiB request is larger than a pipe buffer usually holds, so writing it fails once the
// runner exits without reading. When the runner exits with 0, that write failure is the result
// even though a valid reply was printed; when it exits with any other code, the output is
// interpreted as usual.
TEST_F(PluginRunnerBridgeTest, RunnerThatExitsBeforeReadingALargeRequest) {
    const Json request = {{"mode", "big"}, {"blob", std::string(200 * 1024, 'x')}};
    // Exit 0 with a valid reply: the failed write decides.
    write_runner(R"(process.stdout.write('{"ok":true,"value":1}\n'); process.exit(0);)");
    auto result = call_plugin_runner_bridge(spec, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Broken pipe");
    // Any other exit code: the output is interpreted.
    write_runner(R"(process.stdout.write('{"ok":false,"error":"no"}\n'); process.exit(1);)");
    result = call_plugin_runner_bridge(spec, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Test runner exited with status exit code: 1; error=no; "
              "stderr_tail(max 65536 bytes)=");
}

// The runner exits only in the write callback, so all 70004 stderr bytes are flushed first. The
// reply `{"ok":false}` has no error text, hence "unknown".
TEST_F(PluginRunnerBridgeTest, LongStderrIsCutToItsTail) {
    write_runner(kReadRequest + R"(
function main() {
  process.stdout.write('{"ok":false}\n');
  process.stderr.write('x'.repeat(70000) + 'LAST', () => process.exit(1));
}
)");
    auto result = call_plugin_runner_bridge(spec, Json::object());
    ASSERT_FALSE(result.ok());
    // Only the last 65536 bytes of the 70004 written are kept.
    const std::string prefix =
        "Test runner exited with status exit code: 1; error=unknown; "
        "stderr_tail(max 65536 bytes)=";
    EXPECT_EQ(result.error(), prefix + std::string(65532, 'x') + "LAST");
}

// The runner prints events only when the bridge sets `VORNU_BRIDGE_EVENT_STDOUT` to 1. Of the two
// marked lines, only the progress event reaches the handler; `proc_exit` does not. A marker after
// other text, with broken JSON, stays in ordinary output. With no reply, that output becomes the
// `response` in the error.
TEST_F(PluginRunnerBridgeTest, EventLinesReachTheHandlerNotTheOutput) {
    write_runner(kReadRequest + R"(
function main() {
  if (process.env.VORNU_BRIDGE_EVENT_STDOUT !== '1') { console.log('no event variable'); return; }
  console.log('__VORNU_BRIDGE_EVENT__' + JSON.stringify({ type: 'progress', percent: 50 }));
  console.log('__VORNU_BRIDGE_EVENT__' + JSON.stringify({ type: 'proc_exit', pid: 123456 }));
  console.log('before __VORNU_BRIDGE_EVENT__ {broken');
}
)");
    std::vector<Json> events;
    auto result = call_plugin_runner_bridge(spec, Json::object(),
                                            [&](const Json& event) { events.push_back(event); });
    ASSERT_FALSE(result.ok());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["percent"], 50);
    // No reply: the whole stdout tail is the response, the broken event in it.
    EXPECT_NE(result.error().find("response=before __VORNU_BRIDGE_EVENT__ {broken\n"),
              std::string::npos)
        << result.error();
    EXPECT_EQ(result.error().find("progress"), std::string::npos);
}

// The runtime file exists but has no execute permission, so it is tried as it is instead of
// falling back to PATH. The spawn error names the runner script and the system's error text.
TEST_F(PluginRunnerBridgeTest, SpawnFailureNamesTheScriptNotTheProgram) {
    write_runner("");
    // An existing runtime file is used as it is, even when it cannot run.
    spec.executable = dir.write_file("runtime/Vornu_Node_Runtime", "not a program");
    fs::permissions(spec.executable, fs::perms::owner_read | fs::perms::owner_write);
    auto result = call_plugin_runner_bridge(spec, Json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Unable to spawn Test runner " + dir.str() +
                                  "/srcug/vask/test-runner/run.js: Permission denied");
}

}  // namespace
}  // namespace vornu
