/*
 * Tests how a flow worker's shared status is kept up to date. This covers cutting the live log to
 * a tail, reading loose update JSON into typed fields, handling runner messages, building the
 * status shown when a plugin starts, and merging a plugin's job log lines into the node's log and
 * the server's job report. fresh_state gives each case its own state whose clock always reads 1,
 * so a statusTs still at 1 shows that no update was applied. The job log tests run a real plugin
 * script through run_flow_plugin against a fake server, then compare the merged log and the report
 * lines sent.
 */
#include "node/workers/flows/flow_worker_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/workers/flows/flow_plugin_stdio_bridge/run_flow_plugin.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// A fixed clock makes statusTs predictable: it stays 1 unless an update is applied.
uint64_t clock_at_one() {
    return 1;
}

// Each call makes a new shared state, so cases in a loop never see each other's updates.
WorkerStateHandle fresh_state() {
    return share_worker_state(
        new_worker_runtime_state("w1", "transcodecpu", "", false, false, clock_at_one));
}

// Reads the status under the handle's lock and converts it to JSON for comparison.
Json status_json(const WorkerStateHandle& handle) {
    return worker_state_to_json(*handle->lock());
}

TEST(LiveLogTail, KeepsTheLastBytesFromACharacterStart) {
    const std::string marker = "[live worker log truncated to tail]\n";
    const std::string fits(65536, 'a');
    EXPECT_EQ(live_log_tail(fits), fits);
    const std::string over = "x" + std::string(65536, 'a');
    // The marker is 36 bytes, so the marker plus the last 65500 bytes comes to exactly 65536, the
    // same size a log may have and still be returned unchanged.
    EXPECT_EQ(live_log_tail(over), marker + std::string(65500, 'a'));
    // The cut at byte 37 would fall inside the two bytes of "é" at 36..37.
    const std::string split = std::string(36, 'a') + "\xC3\xA9" + std::string(65499, 'b');
    ASSERT_EQ(split.size(), 65537u);
    // The cut moves forward past the split character rather than keep half of it, so one byte
    // fewer than 65500 follows the marker.
    EXPECT_EQ(live_log_tail(split), marker + std::string(65499, 'b'));
}

TEST(WorkerUpdateJson, ReadsEachKeyOfTheRightKind) {
    struct Case {
        const char* name;
        Json update;
        const char* key;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"percentage text", {{"percentage", " 42.5 "}}, "percentage", 42.5},
        {"percentage number", {{"percentage", 7}}, "percentage", 7.0},
        {"fps 29.97", {{"fps", 29.97}}, "fps", 29},
        {"fps +30", {{"fps", "+30"}}, "fps", 30},
        {"fps 1e3", {{"fps", "1e3"}}, "fps", 1000},
        {"fps -4.9", {{"fps", "-4.9"}}, "fps", -4},
        {"status number", {{"status", 12.5}}, "status", "12.5"},
        {"ETA text", {{"ETA", "00:01:00"}}, "ETA", "00:01:00"},
        {"flow worker", {{"isFlowWorker", true}}, "isFlowWorker", true},
        {"sizes copied as they are",
         {{"sourcefileSizeInGbytes", "1.5"}},
         "sourcefileSizeInGbytes",
         "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkerStateHandle handle = fresh_state();
        apply_worker_update_json(handle, c.update);
        EXPECT_EQ(status_json(handle)[c.key], c.expected);
    }

    // Nothing usable: the state is untouched, statusTs included.
    const std::vector<Json> useless = {
        Json::object(),
        {{"percentage", "lots"}, {"fps", "+"}, {"status", true}, {"idle", true}},
        {{"fps", ""}, {"estSize", "inf"}, {"isFlowWorker", "yes"}, {"job", {{"x", 1}}}},
        "text",
    };
    for (const Json& update : useless) {
        SCOPED_TRACE(json_dump_compact(update));
        const WorkerStateHandle handle = fresh_state();
        const Json before = status_json(handle);
        apply_worker_update_json(handle, update);
        EXPECT_EQ(status_json(handle), before);
        // statusTs is only touched when at least one key was applied, so it still holds the
        // clock's first reading.
        EXPECT_EQ(handle->lock()->statusTs, 1u);
    }
}

// A message without a payload, or with a type other than updateWorker, leaves the state alone.
// Only the third message changes it.
TEST(WorkerUpdateJson, MessagesAndStartStatus) {
    const WorkerStateHandle handle = fresh_state();
    handle_runner_worker_message(handle, {{"type", "updateWorker"}});
    handle_runner_worker_message(handle, {{"type", "other"}, {"payload", {{"status", "x"}}}});
    EXPECT_EQ(handle->lock()->statusTs, 1u);
    handle_runner_worker_message(handle,
                                 {{"type", "updateWorker"}, {"payload", {{"status", "y"}}}});
    EXPECT_EQ(status_json(handle)["status"], "y");

    struct Case {
        Json state;
        std::string status;
    };
    // The start status uses the plugin's name when it is non-empty, then pluginName, and then the
    // fixed text "Flow plugin".
    for (const Case& c : std::vector<Case>{{{{"name", "Nice"}, {"pluginName", "p"}}, "Nice"},
                                           {{{"name", ""}, {"pluginName", "p"}}, "p"},
                                           {Json::object(), "Flow plugin"}}) {
        const WorkerStatusUpdate u = flow_plugin_start_status(c.state, "/n/a.mkv", "log\n", true);
        EXPECT_EQ(u.status, c.status);
    }
    // With the last argument false the percentage is left unset. With true it is 0.0, even for an
    // empty file and log.
    const WorkerStatusUpdate off = flow_plugin_start_status(Json::object(), "/n/a.mkv", "l", false);
    EXPECT_EQ(off.file, "/n/a.mkv");
    EXPECT_EQ(off.workerLog, "l");
    EXPECT_FALSE(off.percentage);
    EXPECT_EQ(flow_plugin_start_status(Json::object(), "", "", true).percentage, 0.0);
}

// A flow plugin that reports its progress, writes two lines live and has a
// third (a failed statistics update) come back in its reply.
constexpr const char* kReportingPlugin = R"JS(
module.exports.details = () => ({ name: 'reports', inputs: [] });
module.exports.plugin = async (args) => {
  await args.jobLog('live one');
  await args.updateWorker({ status: 'Encoding', percentage: '42.5' });
  await args.updateStat('L1', 'count', 1);
  await args.jobLog('live two');
  return { outputFileObj: args.inputFileObj, outputNumber: 1, variables: {} };
};
)JS";

// The plugin logs two lines live, and its statistics update fails against the queued error reply.
// The merged log keeps the order the plugin produced the lines. The report receives the live lines
// during the run and the failure line only at merge, so the failure comes last there and each line
// is sent once.
TEST(FlowJobLog, PluginLinesReachTheLogAndTheReportOnceEach) {
    test::EnvGuard env;
    test::TempDir dir;
    test::FakeServerSession server;
    const RuntimePaths paths = test::make_plugin_app_tree(dir.path(), env);
    server.set_reply("POST", "/api/v2/log-job-report", {{"status", 200}, {"body", "OK"}});
    server.queue_replies_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                    "LibrarySettingsJSONDB",
                                    {Json{{"body", {{"error", "locked"}}}}});
    WorkerJobContext context;
    context.connection = *parse_server_url(server.base_url(), "key");
    context.nodeConfig.nodeName = "flow-node";
    context.workerId = "w1";
    context.workerState = fresh_state();
    const Json job = {{"jobId", "j1"}, {"fileId", "/m/a.mkv"}};

    FlowPluginRunArgs args;
    args.workerID = "w1";
    args.connection = context.connection;
    args.flowPlugin = {{"pluginRaw", kReportingPlugin}};
    args.inputFileObj = {{"_id", "/m/a.mkv"}};
    args.librarySettings = {{"_id", "L1"}};
    args.variables = Json::object();
    args.job = job;
    const SessionResult result = run_flow_plugin(
        paths, context.nodeConfig, args, runner_worker_message_handler(context.workerState),
        std::make_shared<const std::function<bool()>>([] { return false; }));
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << std::get<RunnerCallError>(result).message;
    const Json status = status_json(context.workerState);
    EXPECT_EQ(status["status"], "Encoding");
    // The plugin sent '42.5' as text, and the state holds the number 42.5.
    EXPECT_EQ(status["percentage"], 42.5);

    std::string jobLog = "before\n";
    merge_plugin_job_logs(context, job, jobLog, std::get<Json>(result));
    const std::string failed = "Error updating stats LibrarySettingsJSONDB/L1/count: locked";
    EXPECT_EQ(jobLog, "before\nlive one\n" + failed + "\nlive two\n");
    // Every report line is prefixed with the worker id, as in "Worker[w1]:live one".
    const auto lines = test::wait_for_job_report_lines(server, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"Worker[w1]:live one", "Worker[w1]:live two",
                                               "Worker[w1]:" + failed}));
}

TEST(FlowJobLog, MergeSkipsNonTextsAndSendsOnlyUnlistedLines) {
    test::FakeServerSession server;
    server.set_reply("POST", "/api/v2/log-job-report", {{"status", 200}, {"body", "OK"}});
    WorkerJobContext context;
    context.connection = *parse_server_url(server.base_url(), "key");
    context.workerId = "w2";
    std::string jobLog;
    // liveJobLogIndexes names jobLogs positions that were already reported. Index 2 is "second",
    // counting the skipped number 5, so "second" is appended to the log but not sent. -1 and "0"
    // match nothing, so "first" is sent. A jobLogs value that is not a list adds nothing.
    merge_plugin_job_logs(
        context, Json{{"jobId", "j"}}, jobLog,
        {{"jobLogs", {"first", 5, "second"}}, {"liveJobLogIndexes", {2, -1, "0"}}});
    merge_plugin_job_logs(context, Json{{"jobId", "j"}}, jobLog, {{"jobLogs", "not a list"}});
    EXPECT_EQ(jobLog, "first\nsecond\n");
    // A node-side line is both appended to the log and sent to the report with the same prefix.
    append_flow_log_line(context, Json{{"jobId", "j"}}, jobLog, "own line");
    EXPECT_EQ(jobLog, "first\nsecond\nown line\n");
    EXPECT_EQ(test::wait_for_job_report_lines(server, 2),
              (std::vector<std::string>{"Worker[w2]:first", "Worker[w2]:own line"}));
}

}  // namespace
}  // namespace vornu
