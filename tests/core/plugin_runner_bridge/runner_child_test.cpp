// The runner driver under both protocols' needs: the protocol's hooks get the
// started child, the run ends at the child's exit, and hooks that fail are
// reported without taking the calling thread down. A runner started early
// answers as a fresh one, and one never used leaves nothing behind.
#include "core/plugin_runner_bridge/runner_child.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/plugin_runner_bridge/plugin_runner_spec.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// Waits until the file exists, with room for a slow runtime start under load.
bool wait_for_file(const std::filesystem::path& path) {
    // Returns poll_until's result, true if the path appears within 60 seconds, so callers can
    // assert instead of hanging.
    return test::poll_until([&] { return std::filesystem::exists(path); }, 60s);
}

// Writes "request" and collects the standard output.
RunnerChildOptions request_options(std::string& out) {
    // The hooks capture out by reference, so the caller's string must outlive the options and the
    // run.
    RunnerChildOptions options;
    options.connect = [&out](const std::shared_ptr<ChildProcess>& child) {
        RunnerStreams streams;
        // Closing stdin after the write gives the runner end of input; scripts waiting for 'end'
        // or reading fd 0 to the end would block without it.
        streams.write_request = [child] {
            Status written = child->write_stdin("request");
            child->close_stdin();
            return written;
        };
        streams.read_stdout = [child, &out] {
            child->read_stdout([&out](std::string_view chunk) { out.append(chunk); });
        };
        return streams;
    };
    return options;
}

// Each test gets a fresh temporary directory as the application root, so runner scripts and marker
// files from one test never reach another.
class RunnerChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();  // as the node does at start
        paths.appRootDir = dir.path();
        paths.runtimeExePath = dir.path() / "no-runtime";  // "node" from PATH instead
        spec = PLUGIN_RUNNER_SPEC(paths);
        // The scripts echo this variable, so "given" in the output shows that extra_env reaches
        // the child.
        spec.extra_env = {{"VORNU_TEST_RUNNER_VAR", "given"}};
    }
    void write_runner(const std::string& body) {
        // The script path is relative to the temporary root, and the spec looks for the runner
        // there, as the expected error messages further down show.
        dir.write_file("srcug/vask/plugin-runner/run-plugin.js", body);
    }
    test::TempDir dir;
    RuntimePaths paths;
    BridgeRunnerSpec spec;
};

// The script exits with 3 only from the write callback, so both the output and the nonzero code
// can be observed. A nonzero exit still yields an ok result.
TEST_F(RunnerChildTest, HooksShareTheChildAndTheRunEndsAtItsExit) {
    write_runner(R"(
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  process.stderr.write('to stderr');
  process.stdout.write(input + ' ' + process.env.VORNU_TEST_RUNNER_VAR, () => process.exit(3));
});
)");
    std::string out;
    std::atomic<bool> tracked_while_running{false};
    RunnerChildOptions options;
    options.connect = [&](const std::shared_ptr<ChildProcess>& child) {
        RunnerStreams streams;
        streams.write_request = [child] {
            Status written = child->write_stdin("request");
            child->close_stdin();
            return written;
        };
        streams.read_stdout = [child, &out, &tracked_while_running] {
            // This is checked inside the reader hook, while the child is running, so it shows the
            // child is listed in the tracker under its pid during the run.
            tracked_while_running =
                snapshot_process_tracker().count(std::to_string(child->pid())) == 1;
            child->read_stdout([&](std::string_view chunk) { out.append(chunk); });
        };
        return streams;
    };
    auto end = drive_runner_child(spec, options);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(end->status.code, 3);
    EXPECT_TRUE(end->write_status.ok());
    EXPECT_FALSE(end->stdout_reader_failed);
    EXPECT_EQ(out, "request given");
    EXPECT_EQ(end->stderr_tail, "to stderr");
    EXPECT_TRUE(tracked_while_running);
}

TEST_F(RunnerChildTest, FailingHooksAreReportedAndTheRunStillEnds) {
    write_runner("process.exit(0);\n");
    RunnerChildOptions options;
    options.connect = [](const std::shared_ptr<ChildProcess>&) {
        RunnerStreams streams;
        // drive_runner_child catches both exceptions. A failed reader only sets
        // stdout_reader_failed, and a failed writer becomes a fixed error status instead of the
        // exception's text.
        streams.write_request = []() -> Status { throw std::runtime_error("writer broke"); };
        streams.read_stdout = [] { throw std::runtime_error("reader broke"); };
        return streams;
    };
    auto end = drive_runner_child(spec, options);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(end->status.code, 0);
    EXPECT_TRUE(end->stdout_reader_failed);
    ASSERT_FALSE(end->write_status.ok());
    EXPECT_EQ(end->write_status.error(), "bridge stdin writer panicked");
}

TEST_F(RunnerChildTest, RunnerStartedEarlyAnswersTheLaterRequestAsAFreshOne) {
    // The runner marks its start, then blocks on its input; the request must
    // come after the test has seen the mark and laid down "go".
    write_runner(R"(
const fs = require('fs');
fs.writeFileSync('started', '');
const input = fs.readFileSync(0, 'utf8');
process.stderr.write('to stderr');
const go = fs.existsSync('go') ? 'after go' : 'before go';
process.stdout.write(input + ' ' + process.env.VORNU_TEST_RUNNER_VAR + ' ' + go,
                     () => process.exit(3));
)");
    // Both passes expect the same result. In the early pass the runner is already running before
    // "go" exists, so "after go" shows that its input arrived only with the later request.
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "started early" : "fresh");
        // These are cleared so that a "started" file from the fresh pass cannot satisfy the early
        // pass's wait.
        std::filesystem::remove(dir.path() / "started");
        std::filesystem::remove(dir.path() / "go");
        // A default PrestartedRunner is empty, and passing it makes drive_runner_child start a
        // fresh child.
        PrestartedRunner prestarted;
        if (early) {
            prestarted = start_runner_early(spec);
            ASSERT_TRUE(wait_for_file(dir.path() / "started"));
        }
        dir.write_file("go", "");
        std::string out;
        auto end = drive_runner_child(spec, request_options(out), std::move(prestarted));
        ASSERT_TRUE(end.ok()) << end.error();
        EXPECT_EQ(end->status.code, 3);
        EXPECT_TRUE(end->write_status.ok());
        EXPECT_EQ(out, "request given after go");
        EXPECT_EQ(end->stderr_tail, "to stderr");
        // The tracker is empty after each pass, including the one with the runner started early.
        EXPECT_TRUE(snapshot_process_tracker().empty());
    }
}

TEST_F(RunnerChildTest, RunnerThatCannotStartEarlyFailsOnlyAtTheCallAsAFreshOne) {
    const auto no_script = [] {};
    const auto unrunnable_runtime = [&] {
        write_runner("process.exit(0);\n");
        // Mode 0644 leaves the file without execute permission, so spawning it fails with
        // "Permission denied".
        spec.executable = dir.write_file("runtime", "not a program");
        ::chmod(spec.executable.c_str(), 0644);
    };
    const std::string script = dir.str() + "/srcug/vask/plugin-runner/run-plugin.js";
    const struct {
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {no_script, "Plugin runner script not found: " + script},
        {unrunnable_runtime, "Unable to spawn Plugin runner " + script + ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        c.arrange();
        for (const bool early : {false, true}) {
            PrestartedRunner prestarted;
            if (early) prestarted = start_runner_early(spec);
            // Starting early never fails by itself: the runner is not empty even when it cannot
            // start, and the failure comes from drive_runner_child with the same message as a
            // fresh start.
            EXPECT_EQ(early, !prestarted.empty());
            std::string out;
            auto end = drive_runner_child(spec, request_options(out), std::move(prestarted));
            ASSERT_FALSE(end.ok());
            EXPECT_EQ(end.error(), c.error);
        }
    }
}

TEST_F(RunnerChildTest, RunnerStartedEarlyAndNeverUsedEndsWithItsTreeAndEntry) {
    // As subreaper, this process adopts the orphaned sleep, so wait_until_no_descendants also sees
    // the grandchild.
    test::become_subreaper();
    write_runner(R"(
const child = require('child_process').spawn('sleep', ['60'], { stdio: 'ignore' });
child.on('spawn', () => require('fs').writeFileSync('started', ''));
setInterval(() => {}, 1000);
)");
    {
        PrestartedRunner prestarted = start_runner_early(spec);
        ASSERT_TRUE(wait_for_file(dir.path() / "started"));
        // A runner started early is listed in the tracker while it waits, unlike an idle standby.
        EXPECT_EQ(snapshot_process_tracker().count(std::to_string(prestarted.pid())), 1u);
        // Replacing it ends it just the same.
        prestarted = start_runner_early(spec);
    }
    // Leaving the scope destroys the runner, which must remove its tracker entry and end its whole
    // tree, including the sleep.
    EXPECT_TRUE(snapshot_process_tracker().empty());
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
}

}  // namespace
}  // namespace vornu
