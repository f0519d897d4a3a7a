// Flow completion against the fake server's document store and a real clip
// scanned by the real tools: the order of the server writes of a successful
// completion, the ends that refuse a flow's result, the upload of an unmapped
// node's output, and the variants of the output's record.
#include "node/workers/flows/flow_completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/decimal_text.h"
#include "core/sha256.h"
#include "node/workers/flows/flow_output_sizes.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/poll_until.h"
#include "tests/support/records.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kSource is the source's path as the server names it; the node reaches it through the /srv/media
// translator set in SetUp.
constexpr const char* kSource = "/srv/media/source.mkv";
// kServerOutput is the server's name for the clip that SetUp copies to media()/out/result.mkv.
constexpr const char* kServerOutput = "/srv/media/out/result.mkv";

// The server writes of a successful completion, in order, as
// FlowCompletionTest::writes lists them.
std::vector<std::string> success_writes() {
    // Tests index this list: index 3 is the job's update and index 7 the staged removal. The
    // recorded insert delay falls just before the final insert.
    return {
        "incdec LibrarySettingsJSONDB lib1 sizeDiff",
        "incdec StatisticsJSONDB statistics sizeDiff",
        "space-saved",
        "update JobsJSONDB job1",
        "incdec LibrarySettingsJSONDB lib1 totalTranscodeCount",
        "incdec StatisticsJSONDB statistics totalTranscodeCount",
        std::string("removeOne FileJSONDB ") + kSource,
        std::string("removeOne StagedJSONDB ") + kSource,
        std::string("insert FileJSONDB ") + kServerOutput,
    };
}

Json ok_reply() {
    return {{"status", 200}, {"body", Json::object()}};
}

Json request_data(const Json& record) {
    // The third argument turns off exceptions, so a body that is not JSON gives a discarded value,
    // and the function answers null instead of throwing.
    const Json body = Json::parse(record["body"].get<std::string>(), nullptr, false);
    return body.is_object() && body.contains("data") ? body["data"] : Json(nullptr);
}

std::vector<std::string> keys_of(const Json& object) {
    // The keys come in the object's own iteration order, so comparisons built on this also check
    // the order in which the fields were written.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// This is the full staged log of an item end whose final output still lies under a work folder.
std::string refusal(const std::string& output) {
    return "[-error-]\nFinal working file is still in the transcode cache, not allowed: " + output +
           ". The file should do something such as replace the original file or be moved to an "
           "output folder. You can also use the 'Set Original File' plugin to reset the working "
           "file back to the original file if you've already copied the file somewhere else and "
           "not made it the new working file.";
}

// This is the staged log of an item end whose output path is missing or names something other than
// a regular file.
std::string missing(const std::string& output) {
    return "[-error-]\nFinal output file does not exist or is not a file: " + output;
}

// The fixture is a mapped node n1 whose /srv/media is the temp media folder. A fake server answers
// 200 to the report, item end, space-saved and upload posts. A one-second 480p clip is copied in
// as the flow's output, and the source's record is seeded in the store.
class FlowCompletionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This makes the test process reap the processes the completion starts, so the success
        // test can wait until none are left.
        test::become_subreaper();
        // The node runs with an empty configuration and without runTests or verboseLogs, whatever
        // the calling environment holds.
        env.set("vornuConfig", "{}");
        env.unset("runTests");
        env.unset("verboseLogs");
        for (const char* path : {"/api/v2/log-job-report", "/api/v2/item-proc-end",
                                 "/api/v2/stats/space-saved-add", "/api/v2/file/upload"})
            server.set_reply("POST", path, ok_reply());
        // Uploads to this path are kept, so tests can read back the files' hashes, the form fields
        // and whether the upload completed.
        server.receive_uploads("/api/v2/file/upload");

        // The fake server's URL is assumed to parse; the result is dereferenced without a check.
        context.connection = *parse_server_url(server.base_url(), "key");
        context.connection.logger = log.logger();
        context.nodeConfig.nodeID = "n1";
        context.nodeConfig.nodeType = "mapped";
        context.nodeConfig.pathTranslators = test::translators({{"/srv/media", media()}});
        context.runtimePaths = test::make_plugin_app_tree(dir.path() / "app", env);
        context.logger = log.logger();
        context.workerState =
            share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
        context.workerId = "w1";
        context.workerType = "transcodecpu";

        fs::create_directories(dir.path() / "media/out");
        output = media() + "/out/result.mkv";
        // The same clip is the output for most cases; its byte size drives the new-size figures
        // below.
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), output);

        // file_size 3 is read as megabytes: the success test expects an old size of 3/1024 GB.
        source = {{"_id", kSource},
                  {"file", kSource},
                  {"DB", "lib1"},
                  {"footprintId", "fp-source"},
                  {"file_size", 3}};
        seed(source);
        input.originalLibraryFile = source;
        // start 1000 is what the job's duration is measured from. fp-job, not the source's
        // fp-source, is the footprint the inserted record and the version log carry.
        input.job = {{"jobId", "job1"}, {"start", 1000}, {"footprintId", "fp-job"}};
        input.librarySettings = {
            {"_id", "lib1"}, {"folder", "/srv/media"}, {"cache", "/srv/cache"}};
        input.mkvpropeditPath = "mkvpropedit";
        // workDir is the server's path of the work folder and workDirOnNode the node's; an output
        // under either one is refused.
        input.workDir = "/srv/cache/vornu-workDir2-job1";
        input.workDirOnNode = dir.str() + "/cache/vornu-workDir2-job1";
        // A failed item end passes this back unchanged.
        input.lastCompletedCacheFile = {{"_id", "/srv/cache/vornu-workDir2-job1/step.mkv"}};
        input.flowLog = "[Step W03] last plugin\n";
        input.lastPluginState = {{"id", "copyToFolder"}};
        // The default run ends with the clip as output and healthCheck Success, which becomes the
        // new record's HealthCheck.
        input.lastRun = Json{{"outputFile", output}, {"variables", {{"healthCheck", "Success"}}}};
    }

    // Background report posts must finish before the server and the temp folders are torn down.
    void TearDown() override { test::wait_until_job_reports_sent(); }

    std::string media() const { return dir.str() + "/media"; }

    // An unmapped node whose library /lib lives in its cache as <cache>/lib;
    // the configured /out stands for /lib/out. Returns the cache.
    std::string make_unmapped_node() {
        // The server's /out/result.mkv becomes /lib/out/result.mkv by the translator, and then
        // cache + "/lib/out/result.mkv" on this node.
        const std::string cache = dir.str() + "/cache";
        context.nodeConfig.nodeType = "unmapped";
        context.nodeConfig.unmappedNodeCache = cache;
        context.nodeConfig.pathTranslators = test::translators({{"/out", "/lib/out"}});
        input.librarySettings = {{"_id", "lib1"}, {"folder", "/lib"}, {"cache", "/lcache"}};
        return cache;
    }

    void seed(const Json& record) {
        // Along with the record, a staged entry of the same id and job1 in Processing are stored,
        // so every case starts with what a completion removes and updates.
        const std::string id = record["_id"].get<std::string>();
        server.seed_store(
            {{"FileJSONDB", {{id, record}}},
             {"StagedJSONDB", {{id, {{"_id", id}}}}},
             {"JobsJSONDB", {{"job1", {{"_id", "job1"}, {"status", "Processing"}}}}}});
    }

    // The server writes from request `from` on, as "mode collection docID
    // [statistic]"; verdicts are left out (they come from threads of their own).
    std::vector<std::string> writes(size_t from = 0) const {
        std::vector<std::string> seen;
        const Json records = server.requests();
        for (size_t i = from; i < records.size(); ++i) {
            const Json& record = records[i];
            // A space-saved post counts as a write even though it is not a database request.
            if (record["path"] == "/api/v2/stats/space-saved-add") seen.push_back("space-saved");
            if (record["path"] != "/api/v2/cruddb") continue;
            const Json data = request_data(record);
            const std::string mode = data["mode"];
            // Reads change nothing, and verdict posts come from threads of their own, so their
            // place among the requests is not fixed.
            if (mode == "getById" || data["collection"] == "WorkerVerdictHistoryJSONDB") continue;
            std::string text = mode + " " + data["collection"].get<std::string>() + " " +
                               data["docID"].get<std::string>();
            // The statistic's key tells apart the two increments each collection receives.
            if (mode == "incdec") text += " " + data["obj"]["key"].get<std::string>();
            seen.push_back(text);
        }
        return seen;
    }

    // The "data" of the first request to `path` from request `from` on.
    Json first_data(const std::string& path, size_t from = 0) const {
        const Json records = server.requests();
        for (size_t i = from; i < records.size(); ++i)
            if (records[i]["path"] == path) return request_data(records[i]);
        // Null means no such request came after `from`, which the tests use to show that no item
        // end was posted.
        return nullptr;
    }

    // The same for the first database request of `mode` on `collection`.
    Json crud_data(const std::string& collection, const std::string& mode, size_t from = 0) const {
        const Json records = server.requests();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i]["path"] != "/api/v2/cruddb") continue;
            Json data = request_data(records[i]);
            if (data["collection"] == collection && data["mode"] == mode) return data;
        }
        return nullptr;
    }

    // The verdict codes in the store once `count` have arrived.
    std::vector<std::string> verdicts(size_t count) const {
        std::vector<std::string> codes;
        // Verdicts are written by other threads, so the store is polled until `count` are present.
        // The codes are then sorted, making comparisons independent of arrival order.
        test::poll_until([&] {
            codes.clear();
            const Json docs = server.store().value("WorkerVerdictHistoryJSONDB", Json::object());
            for (const auto& [id, doc] : docs.items())
                codes.push_back(doc["t"]);
            return codes.size() >= count;
        });
        std::sort(codes.begin(), codes.end());
        return codes;
    }

    // The report lines from request `from` on, once the node has sent them all.
    std::vector<std::string> report_lines(size_t from = 0) const {
        // Waiting first keeps lines still in flight from being missed.
        test::wait_until_job_reports_sent();
        Json records = server.requests();
        // `from` is cast to long for the iterator arithmetic.
        return test::job_report_lines(
            Json(records.begin() + static_cast<long>(from), records.end()));
    }

    Sleeper recorder() {
        // Each pause is recorded instead of slept, so the completion runs without real waits.
        return [this](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            // At a pause equal to FLOW_OUTPUT_INSERT_DELAY, the writes made so far are
            // snapshotted; a later pause of the same length replaces the snapshot.
            if (pause == FLOW_OUTPUT_INSERT_DELAY) writes_at_pause = writes();
        };
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    test::FakeServerSession server;
    WorkerJobContext context;
    std::string output;
    Json source;
    FlowCompletionInput input;
    // These are every pause the completion asked for, in order; the list stays empty when it never
    // waited.
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> writes_at_pause;
};

// On success no item end is posted, and the only pause is 2000 ms, between the staged removal and
// the final insert.
TEST_F(FlowCompletionTest, SuccessWritesInOrderAndReplacesTheSourceRecordAfterTheWait) {
    const Status finished = finish_flow_job(context, input, recorder());
    ASSERT_TRUE(finished.ok()) << finished.error();

    const std::string server_output = kServerOutput;
    const std::vector<std::string> expected = success_writes();
    EXPECT_EQ(writes(), expected);
    // Every write but the last had been made at the pause, so the output's record is inserted only
    // after the wait.
    EXPECT_EQ(writes_at_pause, std::vector<std::string>(expected.begin(), expected.end() - 1));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2000ms});
    EXPECT_EQ(first_data("/api/v2/item-proc-end"), nullptr);

    // 3 MB is 3/1024 = 0.0029296875 GB; the new size is the clip's bytes divided by 2^30.
    const double old_size = 3.0 / 1024;
    const double new_size = static_cast<double>(fs::file_size(output)) / (1 << 30);
    const double ratio = size_ratio_percent(old_size, new_size);
    EXPECT_EQ(first_data("/api/v2/stats/space-saved-add"),
              (Json{{"libraryId", "lib1"},
                    {"spaceSaved", old_size - new_size},
                    {"nodeId", "n1"},
                    {"workerType", "transcodecpu"},
                    {"pluginId", "copyToFolder"}}));

    const Json job_update = crud_data("JobsJSONDB", "update")["obj"];
    // The key order of the job's update is checked, with status first after _id.
    EXPECT_EQ(keys_of(job_update),
              (std::vector<std::string>{"_id", "status", "end", "fileSizeEndGB", "fileSizeDiffGB",
                                        "fileSizeRatio", "duration"}));
    EXPECT_EQ(job_update["status"], "Transcode success");
    ASSERT_TRUE(job_update["end"].is_number_integer()) << job_update;
    const uint64_t end = job_update["end"].get<uint64_t>();
    // duration is end minus the job's start of 1000, as a double.
    EXPECT_EQ(job_update["duration"], static_cast<double>(end) - 1000);
    EXPECT_EQ(job_update["fileSizeEndGB"], new_size);
    EXPECT_EQ(job_update["fileSizeRatio"], ratio);

    // The output's record replaces the source's, in the server's view.
    const Json store = server.store();
    // Only the output's server path is left in FileJSONDB, and the staged entry is gone.
    EXPECT_EQ(keys_of(store["FileJSONDB"]), std::vector<std::string>{server_output});
    EXPECT_TRUE(store["StagedJSONDB"].empty());
    const Json inserted = crud_data("FileJSONDB", "insert")["obj"];
    EXPECT_EQ(inserted["file"], server_output);
    EXPECT_EQ(inserted["DB"], "lib1");
    EXPECT_EQ(inserted["footprintId"], "fp-job");
    EXPECT_EQ(inserted["HealthCheck"], "Success");
    EXPECT_EQ(inserted["TranscodeDecisionMaker"], "Transcode success");
    // Both dates are the job's end time.
    EXPECT_EQ(inserted["lastHealthCheckDate"], end);
    EXPECT_EQ(inserted["lastTranscodeDate"], end);
    EXPECT_EQ(inserted["newVsOldRatio"], ratio);
    EXPECT_EQ(inserted["oldSize"], old_size);
    EXPECT_EQ(inserted["newSize"], new_size);
    EXPECT_EQ(store["StatisticsJSONDB"]["statistics"]["totalTranscodeCount"], 1);
    EXPECT_EQ(verdicts(1), std::vector<std::string>{"tSuc"});

    const std::vector<std::string> lines = report_lines();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), "Worker[w1]:" + line) != lines.end();
    };
    // The old size is printed as plain decimal text, not in exponent form.
    EXPECT_TRUE(has("Old size: 0.0029296875"));
    EXPECT_TRUE(has("New size: " + plain_decimal_text(new_size)));
    EXPECT_TRUE(has("Size difference: " + plain_decimal_text(old_size - new_size)));
    // One report line carries the version log as JSON after this prefix, with its keys in the
    // order checked below.
    const std::string version_prefix = "Worker[w1]:fileVfileVersionLogJSONString:";
    const auto version = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(version_prefix);
    });
    ASSERT_NE(version, lines.end());
    const Json version_object = Json::parse(version->substr(version_prefix.size()));
    EXPECT_EQ(keys_of(version_object),
              (std::vector<std::string>{"lastCliCommand", "lastPluginId", "sourceFile"}));
    EXPECT_EQ(version_object["sourceFile"]["footprintId"], "fp-job");
    // The processes the completion started must all be gone within 30 s.
    EXPECT_TRUE(test::wait_until_no_descendants(30s));
}

TEST_F(FlowCompletionTest, AFlowWithoutAUsableResultEndsTheItemAsFailedWithoutReportLines) {
    const std::string automation = "/srv/media/.vornu/automation-lib1-run.txt";
    struct Case {
        const char* name;
        std::optional<Json> lastRun;
        std::string workDir;
        std::string flowLog;
        std::string stagedLog;
        bool automation = false;
    };
    const std::string flow_log = "[Step W03] last plugin\n";
    const std::string work = "/srv/cache/vornu-workDir2-job1";
    const std::string node_work = dir.str() + "/cache/vornu-workDir2-job1";
    // run builds a lastRun with the given output file and variables.
    const auto run = [](const Json& file, const Json& variables = Json::object()) {
        return Json{{"outputFile", file}, {"variables", variables}};
    };
    // flowFailed wins even over a valid output. A refusal follows the flow log after a newline,
    // unless the log is blank. A plain prefix test refuses "/cache/job10.mkv" under "/cache/job1",
    // and an empty work folder is a prefix of everything. Missing outputs are named by their
    // server paths.
    const std::vector<Case> cases = {
        {"no successful run", std::nullopt, work, flow_log,
         "Flow ended without a successful plugin run"},
        {"the same from an automation file", std::nullopt, work, flow_log,
         "Flow ended without a successful plugin run", true},
        {"flowFailed, even with an output", run(output, {{"flowFailed", true}}), work, flow_log,
         flow_log},
        {"blank output", run(" \t "), work, flow_log, "Flow ended without an output file"},
        {"no output at all", Json{{"variables", Json::object()}}, work, flow_log,
         "Flow ended without an output file"},
        {"output in the work folder", run(work + "/out.mkv"), work, flow_log,
         flow_log + "\n" + refusal(work + "/out.mkv")},
        {"output in the node's work folder", run(node_work + "/out.mkv"), work, flow_log,
         flow_log + "\n" + refusal(node_work + "/out.mkv")},
        {"a prefix is enough, and a blank log adds nothing", run("/cache/job10.mkv"), "/cache/job1",
         " \n", refusal("/cache/job10.mkv")},
        // The item end speaks the server's paths.
        {"an empty work folder text refuses every output", run(output), "", "",
         refusal("/srv/media/out/result.mkv")},
        {"an output that does not exist", run(media() + "/out/missing.mkv"), work, flow_log,
         flow_log + "\n" + missing("/srv/media/out/missing.mkv")},
        {"an output that is a folder", run(media() + "/out"), work, " \n",
         missing("/srv/media/out")},
    };
    // The automation case is left out of the count because the expected verdicts include none for
    // it.
    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowCompletionInput item = input;
        item.lastRun = c.lastRun;
        item.workDir = c.workDir;
        item.flowLog = c.flowLog;
        if (c.automation) item.originalLibraryFile = {{"_id", automation}, {"file", automation}};
        failures += c.automation ? 0 : 1;
        // Earlier report posts must be finished so that `from` marks where this case's requests
        // begin.
        test::wait_until_job_reports_sent();
        const size_t from = server.requests().size();

        ASSERT_TRUE(finish_flow_job(context, item, recorder()).ok());
        const Json ended = first_data("/api/v2/item-proc-end", from);
        ASSERT_TRUE(ended.is_object()) << "no item end";
        const Json end = ended["obj"];
        EXPECT_EQ(end["status"], "transcodeError");
        EXPECT_EQ(end["reason"], "");
        EXPECT_EQ(end["stagedLog"], c.stagedLog);
        EXPECT_EQ(end["lastCompletedCacheFile"], input.lastCompletedCacheFile);
        // Only the item end's own lines.
        EXPECT_EQ(report_lines(from),
                  (std::vector<std::string>{
                      "Worker[w1]:[Step W10] Worker processing end",
                      "Worker[w1]:Successfully updated server with verdict: transcodeError"}));
        // A refused result makes no database write and posts no space saved.
        EXPECT_TRUE(writes(from).empty());
    }
    EXPECT_EQ(verdicts(failures), std::vector<std::string>(failures, "tErr"));
    // None of the failure cases paused.
    EXPECT_TRUE(pauses.empty());
    // The source's record is untouched by every failure.
    EXPECT_EQ(keys_of(server.store()["FileJSONDB"]), std::vector<std::string>{kSource});
}

TEST_F(FlowCompletionTest, ASpaceSavedPostThatIsGivenUpDoesNotStopTheCompletion) {
    // Five 500 replies are queued; after each one the completion pauses 2000 ms. It gives up once
    // with a single log line, and still inserts the output's record and posts tSuc.
    server.queue_replies("POST", "/api/v2/stats/space-saved-add",
                         std::vector<Json>(5, Json{{"status", 500}, {"body", "busy"}}));
    ASSERT_TRUE(finish_flow_job(context, input, recorder()).ok());
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, 2000ms));
    EXPECT_EQ(log.count("ERROR Max retries (5) reached for non-critical endpoint "
                        "/api/v2/stats/space-saved-add, giving up"),
              1u);
    const std::vector<std::string> seen = writes();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "space-saved"), 5);
    EXPECT_EQ(seen.back(), "insert FileJSONDB /srv/media/out/result.mkv");
    EXPECT_EQ(verdicts(1), std::vector<std::string>{"tSuc"});
}

// The server fails one of the records of a finished flow for a while, and a
// cancel comes in during the pause after the first failure: each write was
// abandoned after one attempt and the flow still counted as ended, leaving
// the job unfinished, the source's record gone and the output's never
// inserted. The output is in place by then, so every write goes on until the
// server takes it, in order.
TEST_F(FlowCompletionTest, ACancelAfterTheOutputWasInPlaceLeftTheRecordsHalfWritten) {
    // at is the index in success_writes: 3 is the job's update and 7 the staged removal.
    const std::vector<std::string> written = success_writes();
    const struct {
        const char* name;
        const char* collection;  // the collection whose write fails at first
        size_t at;               // that write's place in `written`
    } cases[] = {{"the job's status update", "JobsJSONDB", 3},
                 {"the staged record's removal", "StagedJSONDB", 7}};
    constexpr size_t kFailures = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(source);
        // Only requests whose /data/collection member equals the case's collection get the three
        // failing replies.
        server.queue_replies_for_member(
            "POST", "/api/v2/cruddb", "/data/collection", c.collection,
            std::vector<Json>(kFailures, {{"status", 500}, {"body", "busy"}}));
        WorkerJobContext item = item_job_context(context);
        // By value: the outcome posts' threads take copies of the connection
        // and may outlive this loop.
        const auto retry_pauses = std::make_shared<std::atomic<size_t>>(0);
        // Every retry pause is counted and sets a cancel on the worker state, so each retry
        // happens with a cancel pending.
        item.connection.retry_pause = [state = item.workerState,
                                       retry_pauses](std::chrono::milliseconds) {
            ++*retry_pauses;
            state->lock()->killRequest = KillRequest{"user", WorkerKillKind::Cancel};
        };
        const size_t from = server.requests().size();

        const Status finished = finish_flow_job(item, input, recorder());
        ASSERT_TRUE(finished.ok()) << finished.error();
        std::vector<std::string> expected = written;
        // The failing write shows up kFailures extra times in its place. For at 3, "update
        // JobsJSONDB job1" fills places 3 to 6, and the remaining writes follow in order.
        expected.insert(expected.begin() + static_cast<long>(c.at), kFailures, written[c.at]);
        EXPECT_EQ(writes(from), expected);
        // There is one pause per failed reply.
        EXPECT_EQ(*retry_pauses, kFailures);
        // The pending cancel posts no item end, because the output was already in place.
        EXPECT_EQ(first_data("/api/v2/item-proc-end", from), nullptr);
        const Json store = server.store();
        EXPECT_EQ(keys_of(store["FileJSONDB"]), std::vector<std::string>{kServerOutput});
        EXPECT_TRUE(store["StagedJSONDB"].empty());
        EXPECT_EQ(store["JobsJSONDB"]["job1"]["status"], "Transcode success");
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("abandoned"), std::string::npos) << line;
        // The cancel is cleared before the next case.
        context.workerState->lock()->killRequest.reset();
    }
}

TEST_F(FlowCompletionTest, TheOutputsRecordFollowsTheDecisionAndTheFlowsVariables) {
    // A node whose paths are the server's: the output may be the source itself.
    context.nodeConfig.pathTranslators = {};
    // The size here is the clip's bytes over 2^20, in megabytes like the seeded source, so the old
    // and new sizes match.
    const Json unchanged = {{"_id", output},
                            {"file", output},
                            {"DB", "lib1"},
                            {"file_size", static_cast<double>(fs::file_size(output)) / (1 << 20)}};
    const std::string automation = media() + "/.vornu/automation-lib1-run.txt";
    struct Case {
        const char* name;
        Json source;
        Json variables;
        std::string status;
        bool counted;  // totalTranscodeCount
        std::string last;
        std::string outputFile = {};  // the clip when empty
    };
    // Same file and size gives Not required, no count, and the record inserted again. An
    // automation source gives Success and ends without an insert. removeFromVornu counts the
    // transcode but ends with the staged removal, even when the output file is gone.
    const std::vector<Case> cases = {
        {"same file, same size", unchanged, Json::object(), "Not required", false,
         "insert FileJSONDB " + output},
        {"automation",
         {{"_id", automation}, {"file", automation}, {"DB", "lib1"}},
         Json::object(),
         "Success",
         false,
         "removeOne StagedJSONDB " + automation},
        {"removeFromVornu",
         source,
         {{"removeFromVornu", true}},
         "Transcode success",
         true,
         std::string("removeOne StagedJSONDB ") + kSource},
        // A flow that deleted its file and drops its record has nothing to insert.
        {"removeFromVornu after the flow deleted the file",
         source,
         {{"removeFromVornu", true}},
         "Transcode success",
         true,
         std::string("removeOne StagedJSONDB ") + kSource,
         media() + "/out/deleted.mkv"},
    };
    // These are each case's expected last report line; an empty string means the line is not
    // checked.
    const std::vector<std::string> last_lines = {
        "",
        "Worker[w1]:Automation flow complete, skipping FileJSONDB insert",
        "Worker[w1]:removeFromVornu variable set to true, removing file from Vornu's database",
        "Worker[w1]:removeFromVornu variable set to true, removing file from Vornu's database",
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        seed(c.source);
        FlowCompletionInput item = input;
        item.originalLibraryFile = c.source;
        item.lastRun = Json{{"outputFile", c.outputFile.empty() ? output : c.outputFile},
                            {"variables", c.variables}};
        test::wait_until_job_reports_sent();
        const size_t from = server.requests().size();

        ASSERT_TRUE(finish_flow_job(context, item, recorder()).ok());
        EXPECT_EQ(crud_data("JobsJSONDB", "update", from)["obj"]["status"], c.status);
        const std::vector<std::string> seen = writes(from);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.last);
        EXPECT_EQ(std::count(seen.begin(), seen.end(),
                             "incdec StatisticsJSONDB statistics totalTranscodeCount"),
                  c.counted ? 1 : 0);
        if (!last_lines[i].empty()) {
            EXPECT_EQ(report_lines(from).back(), last_lines[i]);
        }
    }
    // The unchanged source was removed and inserted again, with the new fields.
    const Json inserted = crud_data("FileJSONDB", "insert")["obj"];
    EXPECT_EQ(inserted["_id"], output);
    EXPECT_EQ(inserted["HealthCheck"], "Queued");
    EXPECT_EQ(inserted["newVsOldRatio"], 100.0);
    // There are three verdicts for four cases, since the automation case adds none. After sorting,
    // tNq comes before the two tSuc.
    EXPECT_EQ(verdicts(3), (std::vector<std::string>{"tNq", "tSuc", "tSuc"}));
}

TEST_F(FlowCompletionTest, AnUnmappedNodeUploadsTheOutputOnlyWhenItsServerPathDiffers) {
    // /out/result.mkv takes two steps to the node: /lib/out, then the cache.
    const std::string cache = make_unmapped_node();
    // local is where the server's /out/result.mkv lives on this node.
    const std::string local = cache + "/lib/out/result.mkv";
    fs::create_directories(cache + "/lib/out");

    // Missing on the node: the item fails after the flow log.
    size_t from = server.requests().size();
    // This run has no variables and names its output by the server's path.
    input.lastRun = Json{{"outputFile", "/out/result.mkv"}};
    ASSERT_TRUE(finish_flow_job(context, input, recorder()).ok());
    // The upload's failure text, naming the node path, follows the flow log after a newline.
    EXPECT_EQ(first_data("/api/v2/item-proc-end", from)["obj"]["stagedLog"],
              input.flowLog +
                  "\nUnable to upload unmapped flow output to server: Unmapped flow output is not "
                  "available on the node: " +
                  local);

    // Present: uploaded under the server's name before the scan reads it.
    fs::copy_file(output, local);
    from = server.requests().size();
    ASSERT_TRUE(finish_flow_job(context, input, recorder()).ok());
    Json records = server.requests();
    std::vector<Json> uploads;
    // records.size() marks "not found yet"; the index is set at the first getById read after
    // `from`.
    size_t first_scan_read = records.size();
    for (size_t i = from; i < records.size(); ++i) {
        if (records[i]["path"] == "/api/v2/file/upload") uploads.push_back(records[i]);
        if (records[i]["path"] == "/api/v2/cruddb" &&
            request_data(records[i])["mode"] == "getById" && first_scan_read == records.size())
            first_scan_read = i;
    }
    ASSERT_EQ(uploads.size(), 1u);
    // The upload's seq comes before the first read of the scan, so the server holds the file
    // before anything reads it.
    EXPECT_LT(uploads[0]["seq"].get<size_t>(), records[first_scan_read]["seq"].get<size_t>());
    const Json upload = uploads[0]["upload"];
    EXPECT_TRUE(upload["complete"].get<bool>());
    EXPECT_EQ(upload["files"][0]["sha256"], *sha256_file_hex(local));
    // The upload's filePath field is the translated library path, not the cache path.
    const Json field = Json::array({"filePath", "/lib/out/result.mkv"});
    EXPECT_NE(std::find(upload["fields"].begin(), upload["fields"].end(), field),
              upload["fields"].end());
    // The configured translator names it /out on the server.
    EXPECT_EQ(writes(from).back(), "insert FileJSONDB /out/result.mkv");

    // Already the node's path: the server reads the same file, nothing is sent.
    from = server.requests().size();
    // The previous completion removed the source's record, so it is seeded again.
    seed(source);
    input.lastRun = Json{{"outputFile", local}};
    ASSERT_TRUE(finish_flow_job(context, input, recorder()).ok());
    records = server.requests();
    for (size_t i = from; i < records.size(); ++i)
        EXPECT_NE(records[i]["path"], "/api/v2/file/upload");
    EXPECT_EQ(first_data("/api/v2/item-proc-end", from), nullptr);
    // After sorting: tErr from the missing output, then the two successes.
    EXPECT_EQ(verdicts(3), (std::vector<std::string>{"tErr", "tSuc", "tSuc"}));
}

// A kill or cancel while an unmapped node uploads the flow's output ends the
// upload within a moment and the item as cancelled, as during a plugin run;
// the server answers the upload only after 30 s.
TEST_F(FlowCompletionTest, AKillOrCancelDuringTheOutputUploadEndsTheItemWithinTwoSeconds) {
    const std::string cache = make_unmapped_node();
    fs::create_directories(cache + "/lib/out");
    fs::copy_file(output, cache + "/lib/out/result.mkv");
    input.lastRun = Json{{"outputFile", "/out/result.mkv"}};
    // The upload is answered only after 30 s, so the kill has to end it early.
    server.set_reply("POST", "/api/v2/file/upload",
                     {{"status", 200}, {"body", "ok"}, {"delayMs", 30000}});
    const struct {
        WorkerKillKind kind;
        const char* cause;
        const char* reason;
    } cases[] = {{WorkerKillKind::Cancel, "user", CANCEL_REASON_USER},
                 {WorkerKillKind::Kill, "killWorker", CANCEL_REASON_KILLED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // Any request left by the previous case is cleared first.
        context.workerState->lock()->killRequest.reset();
        const size_t from = server.requests().size();
        int64_t stopped_ms = 0;
        // The stopper waits up to 60 s for the upload request, notes the time, then sets the kill
        // or cancel.
        std::thread stopper([&] {
            test::poll_until(
                [&] {
                    const Json records = server.requests();
                    for (size_t i = from; i < records.size(); ++i)
                        if (records[i]["path"] == "/api/v2/file/upload") return true;
                    return false;
                },
                60s);
            stopped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
            context.workerState->lock()->killRequest = KillRequest{c.cause, c.kind};
        });
        const Status finished = finish_flow_job(context, input, recorder());
        stopper.join();
        ASSERT_TRUE(finished.ok()) << finished.error();

        const Json records = server.requests();
        Json end_record;
        int uploads = 0;
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i]["path"] == "/api/v2/item-proc-end") end_record = records[i];
            if (records[i]["path"] == "/api/v2/file/upload") ++uploads;
            // Nothing of the output reaches the file records.
            EXPECT_NE(records[i]["path"], "/api/v2/cruddb") << request_data(records[i])["mode"];
        }
        ASSERT_TRUE(end_record.is_object());
        // The item end must reach the server within 2000 ms of the stop, comparing its receipt
        // time with the stop time in epoch milliseconds.
        EXPECT_LT(end_record["time"].get<int64_t>() - stopped_ms, 2000);
        const Json end = request_data(end_record)["obj"];
        EXPECT_EQ(end["status"], "transcodeCancelled");
        // The staged log is the cancel reason that matches the kind of stop.
        EXPECT_EQ(end["stagedLog"], c.reason);
        // The upload was tried once and not retried after the stop.
        EXPECT_EQ(uploads, 1);
    }
}

}  // namespace
}  // namespace vornu
