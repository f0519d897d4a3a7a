// The runner driver under both protocols' needs: the protocol's hooks get the
// started child, the run ends at the child's exit, and hooks that fail are
// reported without taking the calling thread down.
#include "core/plugin_runner_bridge/runner_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/plugin_runner_bridge/plugin_runner_spec.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

class RunnerChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();  // as the node does at start
        paths.appRootDir = dir.path();
        paths.runtimeExePath = dir.path() / "no-runtime";  // "node" from PATH instead
        spec = PLUGIN_RUNNER_SPEC(paths);
        spec.extra_env = {{"VORNU_TEST_RUNNER_VAR", "given"}};
    }
    void write_runner(const std::string& body) {
        dir.write_file("srcug/vask/plugin-runner/run-plugin.js", body);
    }
    test::TempDir dir;
    RuntimePaths paths;
    BridgeRunnerSpec spec;
};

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

}  // namespace
}  // namespace vornu
