#include "node/node_management/check_stalled_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "node/node_management/launch_worker_module.h"
#include "node/workers/lifecycle/worker_loop.h"
#include "tests/support/held_workers.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using test::LogCapture;

// A worker registry whose statuses the test sets and whose cancels it records.
struct FakeRegistry {
    Json statuses = Json::array();
    std::vector<std::pair<std::string, std::string>> cancels;
    int lists = 0;

    StallCheckWorkers view() {
        return {[this](NodeRunState&, const Logger&) {
                    ++lists;
                    return statuses;
                },
                [this](NodeRunState&, const std::string& id, const std::string& cause,
                       const Logger&) { cancels.emplace_back(id, cause); }};
    }
    void show(std::vector<std::tuple<std::string, std::string, double>> workers) {
        statuses = Json::array();
        for (const auto& [id, file, pct] : workers)
            statuses.push_back({{"_id", id}, {"file", file}, {"percentage", pct}});
    }
};

// A run state with the detector on and a check due at t0, driven by the
// test's own clock.
class StallCheck : public ::testing::Test {
  protected:
    StallCheck() {
        state.stall_detector_enabled = true;
        state.next_stall_check = t0;
    }
    // One call at t0 + `at` seconds.
    void check_at(int64_t at) {
        check_stalled_workers(state, log.logger(), registry.view(), t0 + seconds(at));
    }

    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    NodeRunState state;
    FakeRegistry registry;
    LogCapture log;
};

TEST_F(StallCheck, SameFileAndPercentageAtTwoChecksCancelsAutomatically) {
    registry.show({{"w1", "/m/a.mkv", 42.5}});
    check_at(0);  // first sight: ("old", -1) differs
    EXPECT_TRUE(registry.cancels.empty());
    check_at(300);
    EXPECT_EQ(registry.cancels,
              (std::vector<std::pair<std::string, std::string>>{{"w1", "automatic"}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Worker w1 has stalled, cancelling"});
    // The cancelled worker starts again from ("old", -1): not at the next check.
    check_at(600);
    EXPECT_EQ(registry.cancels.size(), 1u);
    check_at(900);
    EXPECT_EQ(registry.cancels.size(), 2u);
}

TEST_F(StallCheck, MovementBetweenChecksIsNotAStall) {
    struct Case {
        const char* name;
        std::tuple<std::string, std::string, double> first;
        std::tuple<std::string, std::string, double> second;
    };
    const Case cases[] = {
        {"percentage moved", {"w", "/a", 42.5}, {"w", "/a", 42.6}},
        {"other file, both 0", {"w", "/a", 0.0}, {"w", "/b", 0.0}},
    };
    for (const auto& c : cases) {
        NodeRunState fresh;
        fresh.stall_detector_enabled = true;
        fresh.next_stall_check = t0;
        FakeRegistry local;
        local.show({c.first});
        check_stalled_workers(fresh, log.logger(), local.view(), t0);
        local.show({c.second});
        check_stalled_workers(fresh, log.logger(), local.view(), t0 + seconds(300));
        EXPECT_TRUE(local.cancels.empty()) << c.name;
    }
}

TEST_F(StallCheck, RunsOnlyWhenDueOnTheMonotonicClock) {
    registry.show({{"w1", "/a", 1.0}});
    check_at(0);
    EXPECT_EQ(state.next_stall_check, t0 + seconds(300));
    check_at(299);  // not due: nothing read, nothing changed
    EXPECT_EQ(registry.lists, 1);
    EXPECT_TRUE(registry.cancels.empty());
    check_at(300);
    EXPECT_EQ(registry.lists, 2);
    EXPECT_EQ(registry.cancels.size(), 1u);
    EXPECT_EQ(state.next_stall_check, t0 + seconds(600));
}

TEST_F(StallCheck, IntervalZeroMeans300Seconds) {
    state.stall_check_interval_s = 0;
    check_at(0);
    EXPECT_EQ(state.stall_check_interval_s, 300u);
    EXPECT_EQ(state.next_stall_check, t0 + seconds(300));
}

TEST_F(StallCheck, HugeIntervalSaturatesTheDeadline) {
    state.stall_check_interval_s = UINT64_MAX;
    check_at(0);
    EXPECT_EQ(state.next_stall_check, Clock::time_point::max());
    check_at(1000000);  // never due again, and nothing overflowed
    EXPECT_EQ(registry.lists, 1);
    EXPECT_EQ(saturating_deadline(t0, 5), t0 + seconds(5));
    EXPECT_EQ(saturating_deadline(Clock::time_point::max() - seconds(2), 3),
              Clock::time_point::max());
}

TEST_F(StallCheck, DetectorOffAdvancesTheDeadlineButComparesNothing) {
    state.stall_detector_enabled = false;
    state.stall_memory["gone"] = {"/x", 5.0};
    registry.show({{"w1", "/a", 1.0}});
    check_at(0);
    check_at(300);
    EXPECT_EQ(registry.lists, 0);
    EXPECT_EQ(state.next_stall_check, t0 + seconds(600));
    ASSERT_EQ(state.stall_memory.size(), 1u);  // left untouched
    EXPECT_EQ(state.stall_memory.begin()->first, "gone");
}

TEST_F(StallCheck, TwoStalledWorkersAreCancelledInAscendingIdOrder) {
    registry.show({{"a", "/1", 10.0}, {"b", "/2", 20.0}, {"c", "/3", 30.0}});
    check_at(0);
    registry.show({{"a", "/1", 10.0}, {"b", "/2", 21.0}, {"c", "/3", 30.0}});
    check_at(300);
    EXPECT_EQ(registry.cancels, (std::vector<std::pair<std::string, std::string>>{
                                    {"a", "automatic"}, {"c", "automatic"}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Worker a has stalled, cancelling",
                                                     "ERROR Worker c has stalled, cancelling"}));
}

TEST_F(StallCheck, EndedWorkersAreForgottenAndAReusedIdStartsAfresh) {
    registry.show({{"w1", "/a", 3.0}});
    check_at(0);
    registry.show({});
    check_at(300);
    EXPECT_TRUE(state.stall_memory.empty());
    registry.show({{"w1", "/a", 3.0}});  // same id, same view, but new
    check_at(600);
    EXPECT_TRUE(registry.cancels.empty());
    check_at(900);
    EXPECT_EQ(registry.cancels.size(), 1u);
}

TEST_F(StallCheck, UnreadableFieldsTakeTheirDefaults) {
    // No text _id: skipped. No file, no number: "" and 0.0, the same at both
    // checks, so a stall; an integer percentage compares as a float.
    registry.statuses = Json::parse(R"([
        {"_id": 7, "file": "/x", "percentage": 1},
        {"_id": "n", "file": null, "percentage": "50"},
        {"_id": "i", "file": "/i", "percentage": 5}])");
    check_at(0);
    EXPECT_EQ(state.stall_memory.count("n"), 1u);
    EXPECT_EQ(state.stall_memory["i"].percentage, 5.0);
    registry.statuses = Json::parse(R"([
        {"_id": "n"},
        {"_id": "i", "file": "/i", "percentage": 5.0}])");
    check_at(300);
    EXPECT_EQ(registry.cancels, (std::vector<std::pair<std::string, std::string>>{
                                    {"n", "automatic"}, {"i", "automatic"}}));
}

// The check on a real worker: a worker launched with the detector on runs an
// item whose tool (a stand-in for ffmpeg) stops reporting progress. The
// check reads it through the registry and cancels it with the cause
// "automatic"; the item ends cancelled with the detector's reason and the
// tool is gone. The checks run on the test's clock, one interval apart.
TEST(StallCheckOnRealWorkers, AWorkerWhoseToolStopsReportingProgressIsCancelledAutomatically) {
    test::JobBodyRig rig;
    test::StandInTools tools;
    rig.config.ffmpegPath = tools.write_tool("ffmpeg", "echo 'frame=1 fps=0.0' >&2; pause 120");
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    Json settings = {{"decisionMaker", {{"settingsVideo", true}}},
                     {"ffmpeg", true},
                     {"preset", "-y<io>-map 0 -c:v libx264 -c:a copy"},
                     {"container", ".mkv"}};
    const Json task = test::rig_task(rig, clip, settings);
    rig.server.queue_replies("POST", GET_NEW_TASK_PATH,
                             {{{"status", 200}, {"body", Json::array({"newFile", task})}}});
    rig.server.set_reply("POST", GET_NEW_TASK_PATH,
                         {{"status", 200}, {"body", Json::array({"queueCompleted"})}});

    NodeRunState state;
    WorkerLaunchContext context;
    context.connection = rig.connection;
    context.config = rig.config;
    context.logger = rig.log.logger();
    context.loop_hooks.sleep = [](std::chrono::milliseconds) {};
    WorkerLaunchSettings detector;
    detector.workerStallDetector = true;
    detector.workerStallDetectorInterval = 2;
    ASSERT_TRUE(launch_worker(state, "transcodecpu", {}, context, detector).ok());
    ASSERT_EQ(state.workers.size(), 1u);
    const std::string id = state.workers.begin()->first;
    (void)test::wait_for_job_report_line(rig.server, "Worker[" + id + "]:Subworker:Running CLI",
                                         std::chrono::seconds(60));

    // A check is due at each step of the test's clock; the first ones may
    // still see the tool's one line arrive.
    const Clock::time_point t0 = Clock::now();
    state.next_stall_check = t0;
    for (int64_t step = 0; step < 20 && !get_kill_request(state.workers.at(id).state); ++step) {
        check_stalled_workers(state, rig.log.logger(), StallCheckWorkers{}, t0 + seconds(2 * step));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(get_kill_request(state.workers.at(id).state),
              (KillRequest{STALL_CANCEL_CAUSE, WorkerKillKind::Cancel}));
    ASSERT_TRUE(test::wait_until_finished(state.workers.at(id).thread, std::chrono::seconds(60)));
    test::wait_until_job_reports_sent();

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeCancelled");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(CANCEL_REASON_AUTOMATIC))
        << end["stagedLog"];
    const auto lines = rig.log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.ends_with("Worker " + id + " has stalled, cancelling");
    }));
    EXPECT_TRUE(test::processes_mentioning(tools.dir().string()).empty());
}

}  // namespace
}  // namespace vornu
