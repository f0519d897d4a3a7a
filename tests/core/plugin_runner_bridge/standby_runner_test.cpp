// Standby runners: on a thread in a scope, a call takes the runner left by the
// call before it (one of the same launch that still runs) and leaves the next;
// it is listed in the process tracker only from its call on, and starts only
// once a deferral around the call ends. Outside a scope, at the scope's end,
// or for another launch, nothing is kept running.
#include "core/plugin_runner_bridge/standby_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// Answers the request with the runner's own pid.
const char* const kPidRunner = R"(
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  process.stdout.write(JSON.stringify({ ok: true, value: { pid: process.pid, request: input } }) + '\n');
});
)";

class StandbyRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();  // as the node does at start
        test::become_subreaper();
        spec.runner_folder = "test-runner";
        spec.script = "run.js";
        spec.working_folder = dir.path();
        spec.executable = dir.path() / "runtime" / "missing";  // "node" from PATH instead
        spec.label = "Test runner";
        spec.timeout = 60s;
        dir.write_file("srcug/vask/test-runner/run.js", kPidRunner);
    }

    // One call as the scanner makes it: take the standby, run, leave the next.
    pid_t call(const BridgeRunnerSpec& with) {
        BridgeProcessOptions options;
        options.new_process_group = false;
        PrestartedRunner standby = take_standby_runner(with, false);
        if (standby.pid() > 0) {
            EXPECT_EQ(snapshot_process_tracker().count(std::to_string(standby.pid())), 1u)
                << "a standby is listed from its call on";
        }
        auto reply = run_runner_request(with, "request", options, std::move(standby));
        leave_standby_runner(with, false);
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply.ok()) return -1;
        EXPECT_EQ((*reply)["request"], "request");
        return (*reply)["pid"].get<pid_t>();
    }

    test::TempDir dir;
    BridgeRunnerSpec spec;
};

TEST_F(StandbyRunner, ACallTakesTheRunnerLeftByTheCallBeforeItOfTheSameLaunch) {
    BridgeRunnerSpec other = spec;
    other.extra_env = {{"VORNU_MODULE", "other"}};
    {
        const StandbyRunnerScope scope;
        const pid_t first = call(spec);
        const pid_t left = standby_runner_pid();
        ASSERT_GT(left, 0);
        EXPECT_NE(left, first);
        EXPECT_TRUE(snapshot_process_tracker().empty()) << "an idle standby is not listed";
        EXPECT_EQ(call(spec), left);

        // Another launch: the standby ends unused and a runner of its own answers.
        const pid_t of_spec = standby_runner_pid();
        ASSERT_GT(of_spec, 0);
        EXPECT_NE(call(other), of_spec);
        EXPECT_TRUE(test::wait_until_ended(of_spec, 30s));

        // A standby that died meanwhile is not used.
        const pid_t dead = standby_runner_pid();
        ASSERT_GT(dead, 0);
        ASSERT_EQ(::kill(dead, SIGKILL), 0);
        EXPECT_TRUE(test::wait_until_ended(dead, 30s));
        const pid_t answered = call(other);
        EXPECT_GT(answered, 0);
        EXPECT_NE(answered, dead);
    }
    EXPECT_EQ(standby_runner_pid(), -1);
    EXPECT_TRUE(test::wait_until_no_descendants(30s)) << "the scope's end ends the standby";
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(StandbyRunner, ADeferredStandbyStartsAtTheDeferralsEnd) {
    const StandbyRunnerScope scope;
    {
        const StandbyStartDeferral outer;
        {
            const StandbyStartDeferral inner;
            EXPECT_GT(call(spec), 0);
        }
        EXPECT_EQ(standby_runner_pid(), -1) << "started before the outer deferral's end";
    }
    const pid_t left = standby_runner_pid();
    ASSERT_GT(left, 0);
    EXPECT_EQ(call(spec), left);
}

TEST_F(StandbyRunner, OutsideAScopeNothingIsKept) {
    EXPECT_GT(call(spec), 0);
    EXPECT_EQ(standby_runner_pid(), -1);
    EXPECT_TRUE(test::wait_until_no_descendants(30s));
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

}  // namespace
}  // namespace vornu
