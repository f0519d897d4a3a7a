/*
 * Tests launch_subworker and handle_subworker_exit against a fake server that answers every POST
 * with status 200, reading back the job report lines each posts for worker w1. launch_subworker is
 * checked for the state it sets, the log line it returns and its report lines in order.
 * handle_subworker_exit is checked for the lines each kind of outcome yields, with and without
 * full output.
 */
#include "node/workers/tool_runs/subworker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"

namespace vornu {
namespace {

using Lines = std::vector<std::string>;

class SubworkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("vornuConfig", R"({"nodeName":"n1"})");
        server_.set_reply("POST", "*", {{"status", 200}});
        context_.connection = *parse_server_url(server_.base_url(), "k");
        context_.workerState =
            share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
        context_.workerId = "w1";
        context_.workerType = "transcodecpu";
    }

    // Waits for the report line that closes the expected run, checks that every collected line has
    // the worker prefix, and strips it so expectations hold only the text.
    Lines worker_lines(const std::string& last) {
        Lines lines = test::wait_for_job_report_line(server_, "Worker[w1]:" + last);
        for (auto& line : lines) {
            EXPECT_EQ(line.rfind("Worker[w1]:", 0), 0u) << line;
            line.erase(0, std::string("Worker[w1]:").size());
        }
        return lines;
    }

    test::EnvGuard env_;
    test::FakeServerSession server_;
    WorkerJobContext context_;
    const Json job_ = {{"jobId", "j1"}};
};

TEST_F(SubworkerTest, LaunchSetsTheWorkerStateAndWritesItsLinesInOrder) {
    {
        auto state = context_.workerState->lock();
        // Set to 42 first, so the 0 read later shows the launch reset it.
        state->percentage = 42;
    }
    const CliCommand command{.cliPath = "/usr/bin/ffmpeg",
                             .args = {"-i", "/media/my film.mkv", "-f", "null", "-"},
                             .cliType = "ffmpeg",
                             .preset = "-c copy"};
    // The returned line is the command joined for the log, with the spaced path in double quotes.
    // It appears again as step [2/3], and cycle 3 shows as [C3].
    const std::string line = launch_subworker(
        context_, {.workerLog = "decided by plugin", .job = job_, .command = command, .cycle = 3});
    EXPECT_EQ(line, "/usr/bin/ffmpeg -i \"/media/my film.mkv\" -f null -");
    {
        auto state = context_.workerState->lock();
        EXPECT_EQ(state->status, "Processing");
        EXPECT_EQ(state->workerLog, "decided by plugin");
        EXPECT_EQ(state->CLIType, "ffmpeg");
        EXPECT_EQ(state->preset, "-c copy");
        EXPECT_EQ(state->percentage, 0.0);  // the second update, after the first lines
    }
    EXPECT_EQ(worker_lines("Subworker:Running CLI"),
              (Lines{"[Step W05] [C3] Launching subworker", "Preparing to launch subworker",
                     "Subworker launched", "[1/3] Sending command to subworker", "[2/3] " + line,
                     "[3/3] Command sent", "Subworker:Online",
                     "Subworker:Receiving transcode settings", "Subworker:Running CLI"}));
}

TEST_F(SubworkerTest, ExitReportDependsOnHowTheToolEndedAndOnFullOutput) {
    // ended is a tool that exited 0 with its exit note. stopped was killed and has no note. lost
    // is stopped with no exit code at all, which is reported as null.
    CliRunOutcome ended;
    ended.output = "frame=1\n";
    ended.exitCode = "0";
    ended.exitNote = "b.Thread closed, code: 0";
    ended.success = true;
    CliRunOutcome stopped;
    stopped.output = "Item was cancelled by user.";
    stopped.exitCode = "-9";
    stopped.cancelled = true;
    CliRunOutcome lost = stopped;
    lost.exitCode.reset();

    struct Case {
        CliRunOutcome outcome;
        bool full_output;
        Lines lines;
    };
    // An exit note adds the Subworker line with the a. prefix, the kill lines, the note and the
    // code. Without full output, the last 200 lines follow under their heading. A lost code with
    // full output leaves only "CLI code: null".
    const Case cases[] = {
        {ended,
         false,
         {"Subworker:a.Thread closed, code: 0", "Subworker exit approved, killing subworker",
          "Subworker killed", "b.Thread closed, code: 0", "CLI code: 0",
          "Last 200 lines of CLI log:", "frame=1\n"}},
        {ended,
         true,
         {"Subworker:a.Thread closed, code: 0", "Subworker exit approved, killing subworker",
          "Subworker killed", "b.Thread closed, code: 0", "CLI code: 0"}},
        {stopped,
         false,
         {"CLI code: -9", "Last 200 lines of CLI log:", "Item was cancelled by user."}},
        {lost, true, {"CLI code: null"}},
    };
    // Each case ends with its own marker line; its lines follow the last one.
    for (size_t i = 0; i < std::size(cases); ++i) {
        handle_subworker_exit(context_.connection, "w1", job_, cases[i].outcome,
                              cases[i].full_output);
        const std::string marker = "end of case " + std::to_string(i);
        // Lines pile up on the one server across cases, so a marker written through
        // job_report_writer closes each case.
        job_report_writer(context_.connection, "w1", job_)(marker);
        Lines lines = worker_lines(marker);
        // For case 0, i - 1 wraps to the largest size_t, no such marker exists, and the slice
        // starts at the first line.
        const auto previous =
            std::find(lines.begin(), lines.end(), "end of case " + std::to_string(i - 1));
        const auto first = previous == lines.end() ? lines.begin() : previous + 1;
        // The slice leaves out the marker itself.
        EXPECT_EQ(Lines(first, lines.end() - 1), cases[i].lines) << marker;
    }
}

}  // namespace
}  // namespace vornu
