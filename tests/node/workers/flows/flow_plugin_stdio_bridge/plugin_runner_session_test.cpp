// The plugin runner session against small test runner scripts: calls answered
// as they finish, outcome texts, tails, and cancellation killing the tree.
#include "node/workers/flows/flow_plugin_stdio_bridge/plugin_runner_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runner speaking the call protocol; what it does is chosen by the mode of
// the request value.
constexpr const char* kTestRunner = R"JS(
'use strict';
const fs = require('fs');
const M = '@@VORNU_STDIO_RPC@@';
const rl = require('readline').createInterface({ input: process.stdin });
const pending = new Map();
let n = 0;
let started = false;
function send(o) { process.stdout.write(M + JSON.stringify(o) + '\n'); }
function call(method, params) {
  const id = 'c' + (++n);
  send({ type: 'request', id, method, params });
  return new Promise((resolve) => pending.set(id, resolve));
}
function finish(reply, code) {
  process.stdout.write(M + JSON.stringify({ type: 'runnerResponse', ...reply }) + '\n', () => process.exit(code));
}
rl.on('line', (line) => {
  if (!line.startsWith(M)) return;
  const frame = JSON.parse(line.slice(M.length));
  if (frame.type === 'runnerRequest' && !started) { started = true; run(frame.value); }
  if (frame.type === 'response' && pending.has(frame.id)) { pending.get(frame.id)(frame); pending.delete(frame.id); }
});
async function run(v) {
  switch (v.mode) {
    case 'order': {
      const order = [];
      const slow = call('worker.update', { delay: 600, tag: 'slow' }).then((f) => { order.push(f.id); return f; });
      const fast = call('worker.update', { delay: 200, tag: 'fast' }).then((f) => { order.push(f.id); return f; });
      const refused = await call('Job.log', null);
      const answers = await Promise.all([slow, fast]);
      finish({ ok: true, value: { order, answers, refused, request: v, env: [process.env.VORNU_VASK_STDIO_BRIDGE, process.env.VORNU_VASK_STDIO_BRIDGE_VERSION], cwd: process.cwd() } }, 0);
      break;
    }
    case 'exit1': finish({ ok: true, value: 1 }, 1); break;
    case 'noreply':
      process.stdout.write('plain out\n');
      process.stderr.write('plain err\n', () => process.exit(0));
      break;
    case 'fail': finish({ ok: false, error: 'plugin broke', details: { flowPluginVariables: { a: 1 } } }, 0); break;
    case 'failNoText': finish({ ok: false }, 0); break;
    case 'twiceDetails':
      process.stdout.write(M + '{"type":"runnerResponse","ok":false,"details":1,"details":2}\n', () => process.exit(0));
      break;
    case 'novalue': finish({ ok: true, value: null }, 0); break;
    case 'hang': break;
    case 'unreadable': finish({ ok: 'yes', pad: 'x'.repeat(70000) }, 0); break;
    case 'leaveHolder': {
      const c = require('child_process').spawn('sleep', ['1000'], { stdio: ['ignore', 'inherit', 'ignore'] });
      fs.writeFileSync(v.pidFile, String(c.pid));
      finish({ ok: true, value: 'done' }, 0);
      break;
    }
    case 'grandchild': {
      const c = require('child_process').spawn('sleep', ['1000'], { stdio: 'ignore' });
      fs.writeFileSync(v.pidFile + '.tmp', String(c.pid));
      fs.renameSync(v.pidFile + '.tmp', v.pidFile);
      break;
    }
  }
}
)JS";

// Treats the pid as gone when its /proc stat file cannot be opened, or when its state letter is Z,
// meaning it has exited but is not yet reaped. The search runs back from the last ')' because the
// command name itself may hold parentheses. The state sits two characters past that ')', after a
// space.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Runs one session per test against a runner script written under the temporary app root. The
// worker-update handler records each message and the peak number of handler calls running at once.
class PluginRunnerSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a runner that closed its input returns an error
        // ("Broken pipe") instead of ending the test process.
        ignore_sigpipe();
        dir.write_file("app/srcug/vask/plugin-runner/run-plugin.js", kTestRunner);
        paths.appRootDir = dir.path() / "app";
        paths.runtimeExePath = dir.path() / "app" / "runtime" / "missing";  // "node" from PATH
        paths.logFile = (dir.path() / "log.txt").string();
        paths.dataDir = dir.str();
    }

    // The session holds pointers to fixture members, so the fixture must outlive the call. The
    // session is moved into run_plugin_runner_session, and the cancellation check is set only when
    // a callback is given.
    SessionResult run(const Json& request, std::function<bool()> cancelled = {}) {
        PluginRunnerSession session;
        session.paths = &paths;
        session.config = &config;
        session.request = &request;
        session.plugin_config = &plugin_config;
        session.original_library_file = &original;
        session.job = &job;
        session.worker_id = "w1";
        session.connection = &connection;
        session.worker_update = std::make_shared<const WorkerUpdateHandler>([this](const Json& m) {
            // Each handler call counts itself in and raises max_in_handler by compare-exchange. A
            // failed exchange reloads seen, so the loop stops once the peak is at least now and a
            // concurrent call never lowers it.
            const int now = ++in_handler;
            int seen = max_in_handler.load();
            while (now > seen && !max_in_handler.compare_exchange_weak(seen, now)) {
            }
            // The sleep length comes from the payload the runner sent, so each call's finishing
            // time is set by its delay.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(m["payload"]["delay"].get<int>()));
            {
                std::lock_guard guard(lock);
                // The message is recorded only after the sleep, so updates lists calls in the
                // order they finished.
                updates.push_back(m);
            }
            --in_handler;
        });
        if (cancelled) session.cancelled = std::make_shared<const std::function<bool()>>(cancelled);
        return run_plugin_runner_session(std::move(session));
    }

    // Returns the error message. If the session succeeded, it records a test failure and returns
    // an empty string.
    static std::string error_of(const SessionResult& result) {
        if (const auto* e = std::get_if<RunnerCallError>(&result)) return e->message;
        ADD_FAILURE() << "the session succeeded: " << json_dump_compact(std::get<Json>(result));
        return {};
    }

    test::TempDir dir;
    RuntimePaths paths;
    NodeConfig config;
    ServerConnection connection = *parse_server_url("http://127.0.0.1:9", "k");
    Json plugin_config = Json::object();
    Json original = {{"_id", "/m/a.mkv"}};
    Json job = {{"jobId", "j1"}};
    std::mutex lock;
    std::vector<Json> updates;
    std::atomic<int> in_handler{0};
    std::atomic<int> max_in_handler{0};
};

// The runner sends c1 (600 ms), then c2 (200 ms), then c3 for Job.log, without waiting between
// them. If calls were served one by one, c1 would be answered first. Answers in the order c2, c1
// and a peak of 2 show each call runs on its own and is answered as it finishes.
TEST_F(PluginRunnerSessionTest, CallsAnsweredConcurrentlyInCompletionOrder) {
    const Json request = {{"mode", "order"}, {"x", {1, 2}}};
    const SessionResult result = run(request);
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << error_of(result);
    const Json& value = std::get<Json>(result);
    EXPECT_EQ(value["order"], (Json{"c2", "c1"})) << "the fast call is answered first";
    EXPECT_EQ(max_in_handler.load(), 2) << "both calls ran at the same time";
    // The handler returns nothing, so the slow call's reply carries a null value.
    EXPECT_EQ(value["answers"][0],
              (Json{{"type", "response"}, {"id", "c1"}, {"ok", true}, {"value", nullptr}}));
    // Job.log is refused before any handler runs, so only the two updates are recorded.
    EXPECT_EQ(value["refused"],
              (Json{{"type", "response"},
                    {"id", "c3"},
                    {"ok", false},
                    {"error", "Vask plugin bridge method is not allowlisted: Job.log"}}));
    EXPECT_EQ(value["request"], request) << "the runnerRequest value arrives unchanged";
    // Both bridge variables reach the runner as "1", and it runs in the app root.
    EXPECT_EQ(value["env"], (Json{"1", "1"}));
    EXPECT_EQ(fs::path(value["cwd"].get<std::string>()), paths.appRootDir);
    std::lock_guard guard(lock);
    ASSERT_EQ(updates.size(), 2u);
    // The fast call finished first, so it is recorded first. A worker.update call arrives as an
    // updateWorker message with its params as the payload.
    EXPECT_EQ(updates[0],
              (Json{{"type", "updateWorker"}, {"payload", {{"delay", 200}, {"tag", "fast"}}}}));
}

// A reply with ok true still fails when the runner exits 1. With no reply at all, both stream
// tails are quoted. A failure's text and details pass through, and a missing text becomes
// "unknown". A null value counts as an error. A reply with a duplicate key is refused, and the raw
// frame is quoted.
TEST_F(PluginRunnerSessionTest, OutcomeTexts) {
    struct Case {
        const char* mode;
        std::string error;
        std::optional<Json> details;
    };
    const std::vector<Case> cases = {
        {"exit1",
         "Plugin runner exited with status exit code: 1; error=unknown; stderr_tail(max 65536 "
         "bytes)=",
         std::nullopt},
        {"noreply",
         "Plugin runner did not return a runnerResponse frame; stdout_tail(max 65536 bytes)=plain "
         "out\n; stderr_tail(max 65536 bytes)=plain err\n",
         std::nullopt},
        {"fail", "plugin broke", Json{{"flowPluginVariables", {{"a", 1}}}}},
        {"failNoText", "unknown", std::nullopt},
        {"novalue", "Plugin runner response did not include a value", std::nullopt},
        {"twiceDetails",
         "Unable to parse Plugin runner response: duplicate field `details`; "
         R"(response={"type":"runnerResponse","ok":false,"details":1,"details":2}; )"
         "stdout_tail(max 65536 bytes)=; stderr_tail(max 65536 bytes)=",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const SessionResult result = run(Json{{"mode", c.mode}});
        const auto* e = std::get_if<RunnerCallError>(&result);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, c.error);
        EXPECT_EQ(e->details, c.details);
    }
}

// The reply is not readable because ok is a string, and its 70000 bytes exceed the 65536-byte
// limit. Only the last 65536 bytes are quoted, with a truncation mark.
TEST_F(PluginRunnerSessionTest, UnreadableLongReplyIsQuotedByItsTail) {
    const std::string error = error_of(run(Json{{"mode", "unreadable"}}));
    EXPECT_TRUE(error.starts_with("Unable to parse Plugin runner response: "))
        << error.substr(0, 200);
    EXPECT_NE(error.find("; response=[truncated to last 65536 bytes] "), std::string::npos);
}

// Once app/package.json exists, the expected script path is under srcjs and not srcug. The script
// written back under srcug is therefore not found, and the error names the srcjs path.
TEST_F(PluginRunnerSessionTest, MissingScriptStartsNothing) {
    fs::remove(paths.appRootDir / "srcug/vask/plugin-runner/run-plugin.js");
    dir.write_file("app/package.json", "{}");
    dir.write_file("app/srcug/vask/plugin-runner/run-plugin.js", kTestRunner);
    EXPECT_EQ(error_of(run(Json{{"mode", "order"}})),
              "Plugin runner script not found: " +
                  (paths.appRootDir / "srcjs/vask/plugin-runner/run-plugin.js").string());
}

// The runner spawns sleep and writes its pid through a rename, so the file never appears
// half-written. The callback cancels once the file exists. The grandchild must then disappear,
// which shows the kill reaches the runner's children. It is polled because the kill takes effect
// asynchronously.
TEST_F(PluginRunnerSessionTest, CancelKillsTheRunnersWholeTree) {
    const fs::path pid_file = dir.path() / "grandchild.pid";
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        error_of(run(Json{{"mode", "grandchild"}, {"pidFile", pid_file.string()}},
                     [&] { return fs::exists(pid_file); }));
    EXPECT_EQ(error, "Plugin runner cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const pid_t grandchild = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::poll_until([&] { return process_gone(grandchild); }))
        << "the runner's child was left running";
}

// The runner never replies, and the callback asks to cancel on its fifth call. Gaps of at least 90
// ms leave 10 ms slack on the 100 ms wait. Four gaps under 2 s and a return within 3 s keep both
// the wait and the shutdown bounded.
TEST_F(PluginRunnerSessionTest, CancellationIsAskedAboutEvery100MsWhileTheRunnerRuns) {
    std::vector<std::chrono::steady_clock::time_point> asked;
    const SessionResult result = run(Json{{"mode", "hang"}}, [&] {
        asked.push_back(std::chrono::steady_clock::now());
        return asked.size() == 5;
    });
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(result), "Plugin runner cancelled");
    // The wait on the runner's exit is bounded: never endless, never a spin.
    ASSERT_EQ(asked.size(), 5u);
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i] - asked[i - 1], 90ms) << "check " << i;
    EXPECT_LT(asked.back() - asked.front(), 2s) << "four waits of 100 ms";
    EXPECT_LT(returned - asked.back(), 3s) << "the kill and the joins are quick";
}

// The runner closes its input and would exit only after 30 s. Writing the 1 MiB request must fail
// with "Broken pipe" well before that. The runner must also be gone afterwards, which shows the
// session killed it instead of waiting for it.
TEST_F(PluginRunnerSessionTest, RunnerThatClosesItsInputFailsAtOnceAndIsKilled) {
    const fs::path pid_file = dir.path() / "runner.pid";
    dir.write_file("app/srcug/vask/plugin-runner/run-plugin.js",
                   "const fs = require('fs');\n"
                   "fs.writeFileSync('" +
                       pid_file.string() +
                       "', String(process.pid));\n"
                       "fs.closeSync(0);\n"
                       "setTimeout(() => process.exit(0), 30000);\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        error_of(run(Json{{"mode", "big"}, {"blob", std::string(1024 * 1024, 'x')}}));
    EXPECT_EQ(error, "Broken pipe");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the runner's own exit was awaited";
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_TRUE(process_gone(std::stoi(test::read_file(pid_file))));
}

// This runner never reads, so the large request write blocks. With cancellation requested from the
// start, the session must still return "cancelled" long before the runner's 60-second exit.
TEST_F(PluginRunnerSessionTest, RunnerThatNeverReadsALargeRequestCanStillBeCancelled) {
    dir.write_file("app/srcug/vask/plugin-runner/run-plugin.js",
                   "setTimeout(() => process.exit(0), 60000);\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of(
        run(Json{{"mode", "big"}, {"blob", std::string(1024 * 1024, 'x')}}, [] { return true; }));
    EXPECT_EQ(error, "Plugin runner cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s)
        << "the request write held the session";
}

// The runner starts sleep sharing its stdout, replies and exits 0. The child keeps the pipe open,
// so end of file never arrives. The reader gives up only after kEofGraceAfterExit, the reply
// "done" still stands, and the holder is killed.
TEST_F(PluginRunnerSessionTest, SlowOutputHeldByALeftoverChildEndsAfterTheGrace) {
    const fs::path pid_file = dir.path() / "holder.pid";
    const auto start = std::chrono::steady_clock::now();
    const SessionResult result = run(Json{{"mode", "leaveHolder"}, {"pidFile", pid_file.string()}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << error_of(result);
    EXPECT_EQ(std::get<Json>(result), "done");
    EXPECT_GE(took, kEofGraceAfterExit) << "the reader waits out the grace for end of file";
    EXPECT_LT(took, kEofGraceAfterExit + 5s);
    const pid_t holder = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::poll_until([&] { return process_gone(holder); }))
        << "the child holding the pipe was killed";
}

// An empty serverURL and a numeric apiKey are not taken, so the passed URL and key are used.
// nodeID is absent from the object and keeps its configured value. The string nodeType replaces
// the configured one. A pathTranslators object instead of an array leaves the configured list
// unchanged.
TEST(PluginConfigOverlay, GivenValuesWinEmptyOnesDoNot) {
    NodeConfig config;
    config.nodeID = "n1";
    config.nodeType = "mapped";
    config.pathTranslators = {IpathTranslators{"/s", "/n"}};
    const Json object = {{"serverURL", ""},
                         {"apiKey", 5},
                         {"nodeType", "unmapped"},
                         {"pathTranslators", {{"server", "/a"}}}};
    NodeConfig copy = overlay_plugin_config(config, object, "http://s:1", "key");
    EXPECT_EQ(copy.serverURL, "http://s:1");
    EXPECT_EQ(copy.apiKey, "key");
    EXPECT_EQ(copy.nodeID, "n1");
    EXPECT_EQ(copy.nodeType, "unmapped");
    ASSERT_EQ(copy.pathTranslators.size(), 1u);
    EXPECT_EQ(copy.pathTranslators[0].server, "/s") << "an object is not a list of translators";
}

}  // namespace
}  // namespace vornu
