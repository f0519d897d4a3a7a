// The item end against the fake server: the verdict body byte for byte, the
// report lines around it, and the statuses of the flow's requeue or review.
#include "node/workers/item_files/item_end.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// Each test posts to a fake server that answers every POST with an empty object. The node "n1"
// maps server "/srv/media" to local "/mnt/media", and the job and library records use node-side
// paths, so translation shows in the bodies.
class ItemEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        env.unset("verboseLogs");
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        connection = *parse_server_url(server.base_url(), "key");
        config.nodeID = "n1";
        config.pathTranslators = test::translators({{"/srv/media", "/mnt/media"}});
    }

    // The bodies posted to the item end, oldest first.
    std::vector<std::string> item_end_bodies() const {
        std::vector<std::string> bodies;
        for (const Json& record : server.requests())
            if (record["path"] == "/api/v2/item-proc-end") bodies.push_back(record["body"]);
        return bodies;
    }

    test::EnvGuard env;
    test::FakeServerSession server;
    ServerConnection connection;
    NodeConfig config;
    const Json job = {{"jobId", "j1"}, {"file", "/mnt/media/a.mkv"}};
    const Json original = {{"_id", "/mnt/media/a.mkv"}, {"file", "/mnt/media/a.mkv"}};
};

TEST_F(ItemEndTest, BodyGoesOutByteForByteWithAndWithoutTranslation) {
    const Json done = {{"_id", "/mnt/media/a-new.mkv"}, {"file", "/mnt/media/a-new.mkv"}};
    // The same end is posted with translation and then without; the bodies must arrive in that
    // order.
    for (const bool skip : {false, true}) {
        ASSERT_TRUE(post_item_proc_end({.workerID = "w1",
                                        .status = "transcodeSuccess",
                                        .reason = "r",
                                        .itemId = "/mnt/media/a.mkv",
                                        .lastCompletedCacheFile = done,
                                        .stagedLog = "log",
                                        .job = job,
                                        .extraReportText = std::nullopt,
                                        .nodeID = "n1",
                                        .connection = connection,
                                        .config = config,
                                        .skipPathTranslation = skip})
                        .ok());
    }
    // The expected text fixes the key order. The item id goes out as "_id", and the absent extra
    // report text adds no key. Translation rewrites the item id, both paths of the completed file
    // and the job's "file" from "/mnt/media" to "/srv/media".
    const std::string translated =
        R"({"data":{"nodeID":"n1","obj":{"workerID":"w1","status":"transcodeSuccess","reason":"r",)"
        R"("_id":"/srv/media/a.mkv","lastCompletedCacheFile":{"_id":"/srv/media/a-new.mkv",)"
        R"("file":"/srv/media/a-new.mkv"},"stagedLog":"log","job":{"jobId":"j1",)"
        R"("file":"/srv/media/a.mkv"}}}})";
    const std::string untranslated =
        R"({"data":{"nodeID":"n1","obj":{"workerID":"w1","status":"transcodeSuccess","reason":"r",)"
        R"("_id":"/mnt/media/a.mkv","lastCompletedCacheFile":{"_id":"/mnt/media/a-new.mkv",)"
        R"("file":"/mnt/media/a-new.mkv"},"stagedLog":"log","job":{"jobId":"j1",)"
        R"("file":"/mnt/media/a.mkv"}}}})";
    EXPECT_EQ(item_end_bodies(), (std::vector<std::string>{translated, untranslated}));
}

TEST_F(ItemEndTest, ItemWithoutFileSendsTheBlankRecordAndReportsInOrder) {
    test::LogCapture log;
    // The logger on the connection is the one the end writes to, so the captured log shows what it
    // logged.
    connection.logger = log.logger();
    ASSERT_TRUE(end_item_processing_with_file(connection, config, "w1", original, job,
                                              "healthcheckSuccess", "staged", "extra words", true)
                    .ok());
    const Json body = Json::parse(item_end_bodies().at(0));
    // With no file, the completed-file record is the blank one: empty strings and a size of 0.
    EXPECT_EQ(json_dump_compact(body["data"]["obj"]["lastCompletedCacheFile"]),
              R"({"_id":"","file":"","DB":"","footprintId":"","file_size":0})");
    EXPECT_EQ(body["data"]["obj"]["reason"], "");
    EXPECT_EQ(body["data"]["obj"]["stagedLog"], "staged");
    // Report order: the step W10 line, then the extra text, then the verdict line.
    EXPECT_EQ(test::wait_for_job_report_lines(server, 3),
              (std::vector<std::string>{
                  "Worker[w1]:[Step W10] Worker processing end", "Worker[w1]:extra words",
                  "Worker[w1]:Successfully updated server with verdict: healthcheckSuccess"}));
    // Not verbose: the staged log stays out of the node's log.
    EXPECT_EQ(log.count("INFO verbose: staged"), 0u);
}

TEST_F(ItemEndTest, ItemIdFallsBackFromFileToIdToTheJobsFile) {
    struct Case {
        Json original;
        Json job;
        const char* id;
    };
    // A non-empty string "file" wins, an empty one falls to "_id", and non-string values fall to
    // the job's "file". With nothing usable, or with null records, the id is empty.
    const std::vector<Case> cases = {
        {{{"_id", "i"}, {"file", "f"}}, {{"file", "x"}}, "f"},
        {{{"_id", "i"}, {"file", ""}}, {{"file", "x"}}, "i"},
        {{{"_id", 5}, {"file", 7}}, {{"file", "x"}}, "x"},
        {Json::object(), {{"file", "x"}}, "x"},
        {Json::object(), Json::object(), ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(item_id_from_records(c.original, c.job), c.id) << c.original << " " << c.job;

    // The error end takes the library record's "file" alone.
    ASSERT_TRUE(finish_job_with_error("n1", "w1", connection, config, {{"_id", "i"}},
                                      blank_file_record(), job, false, true)
                    .ok());
    const Json obj = Json::parse(item_end_bodies().at(0))["data"]["obj"];
    EXPECT_EQ(obj["_id"], "");
    EXPECT_EQ(obj["status"], "transcodeError");
    EXPECT_EQ(obj["stagedLog"], "");
    EXPECT_EQ(test::wait_for_job_report_lines(server, 4),
              (std::vector<std::string>{
                  "Worker[w1]:[Step W09] [-error-] Job end",
                  "Worker[w1]:Transcoding error encountered. Check sections above.",
                  "Worker[w1]:[Step W10] Worker processing end",
                  "Worker[w1]:Successfully updated server with verdict: transcodeError"}));
}

TEST_F(ItemEndTest, RequeueOrReviewFollowsTheOutcomeText) {
    struct Case {
        const char* outcome;
        Json flow_result;
        const char* status;
        const char* line;
    };
    const Json tagged = {{"variables", {{"queueTags", "gpu,fast"}}}};
    // Only the outcomes "tags" and "tagsAfterFlow" requeue; "tag", "TAGS" and the empty text go to
    // review. "tagsAfterFlow" reads the tags under "result". A non-string or missing queueTags
    // gives an empty tag list, "queued:".
    const std::vector<Case> cases = {
        {"tags", tagged, "queued:gpu,fast", "Requeued with tags: gpu,fast"},
        {"tagsAfterFlow",
         {{"result", {{"variables", {{"queueTags", "cpu"}}}}}},
         "queued:cpu",
         "Requeued with tags: cpu"},
        {"tags", {{"variables", {{"queueTags", 12}}}}, "queued:", "Requeued with tags: "},
        {"tags", {{"variables", {{"queueTags", {"a"}}}}}, "queued:", "Requeued with tags: "},
        {"tags", nullptr, "queued:", "Requeued with tags: "},
        {"tag", tagged, "requireReview", "Review required"},
        {"TAGS", tagged, "requireReview", "Review required"},
        {"", tagged, "requireReview", "Review required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // The server is shared by all cases, so counts taken beforehand pick out this case's body
        // and its first new report line.
        const size_t before = item_end_bodies().size();
        const size_t reports = test::job_report_lines(server.requests()).size();
        ASSERT_TRUE(finish_item_requeue_or_review(connection, config, "n1", "w1", original,
                                                  blank_file_record(), job, c.outcome,
                                                  c.flow_result, false)
                        .ok());
        const Json obj = Json::parse(item_end_bodies().at(before))["data"]["obj"];
        EXPECT_EQ(obj["status"], c.status);
        EXPECT_EQ(obj["_id"], "/srv/media/a.mkv");
        const auto lines = test::wait_for_job_report_lines(server, reports + 3);
        ASSERT_GE(lines.size(), reports + 1);
        EXPECT_EQ(lines[reports], std::string("Worker[w1]:[Step W09] [-warning-] ") + c.line);
    }
}

// With verbose set, the staged log is written once at INFO, prefixed "verbose: ".
TEST_F(ItemEndTest, VerboseEndWritesTheStagedLogAtInfo) {
    test::LogCapture log;
    connection.logger = log.logger();
    ASSERT_TRUE(post_item_proc_end({.workerID = "w1",
                                    .status = "healthcheckError",
                                    .reason = "",
                                    .itemId = "x",
                                    .lastCompletedCacheFile = blank_file_record(),
                                    .stagedLog = "what happened",
                                    .job = job,
                                    .extraReportText = std::nullopt,
                                    .nodeID = "n1",
                                    .connection = connection,
                                    .config = config,
                                    .verbose = true})
                    .ok());
    EXPECT_EQ(log.count("INFO verbose: what happened"), 1u);
}

// The success end: a mapped node uploads nothing; an unmapped node uploads
// the produced file under the server's name first, and a failed upload turns
// the end into an error end.
class SuccessEnd : public ItemEndTest {
  protected:
    // The context takes copies of the connection and config, so later changes to the node type
    // touch only the context. The upload route is made to accept uploads, and serverURL points at
    // the fake server.
    void SetUp() override {
        ItemEndTest::SetUp();
        server.receive_uploads("/api/v2/file/upload");
        context.connection = connection;
        context.nodeConfig = config;
        context.nodeConfig.serverURL = server.base_url();
        context.logger = log.logger();
        context.workerId = "w1";
        context.workerType = "transcodecpu";
    }

    std::vector<Json> uploads() const {
        std::vector<Json> found;
        for (const Json& record : server.requests())
            if (record["path"] == "/api/v2/file/upload") found.push_back(record["upload"]);
        return found;
    }

    // The outcome codes recorded, once `count` have arrived (they come from
    // threads of their own), and the counters raised.
    std::vector<std::string> outcomes(size_t count) const {
        std::vector<std::string> codes;
        test::poll_until([&] {
            codes.clear();
            for (const Json& record : server.requests()) {
                if (record["path"] != "/api/v2/cruddb") continue;
                const Json data = Json::parse(record["body"].get<std::string>())["data"];
                if (data["collection"] == "WorkerVerdictHistoryJSONDB")
                    codes.push_back(data["obj"]["t"]);
            }
            return codes.size() >= count;
        });
        return codes;
    }
    // Lists each increment or decrement record as "collection key", in arrival order.
    std::vector<std::string> counters() const {
        std::vector<std::string> raised;
        for (const Json& record : server.requests()) {
            if (record["path"] != "/api/v2/cruddb") continue;
            const Json data = Json::parse(record["body"].get<std::string>())["data"];
            if (data["mode"] == "incdec")
                raised.push_back(data["collection"].get<std::string>() + " " +
                                 data["obj"]["key"].get<std::string>());
        }
        return raised;
    }

    test::TempDir dir;
    test::LogCapture log;
    WorkerJobContext context;
    const Json library = {{"folder", "/mnt/lib"}, {"cache", "/mnt/cache"}};
};

TEST_F(SuccessEnd, MappedNodeUploadsNothing) {
    context.nodeConfig.nodeType = "mapped";
    const Json done = {{"file", "/mnt/media/a-new.mkv"}};
    // A mapped node ends with no upload, five report lines, the "tSuc" verdict code, and two
    // counters raised, library first.
    ASSERT_TRUE(finish_job_success(context, original, job, library, done, "staged", 1).ok());
    EXPECT_EQ(
        test::wait_for_job_report_lines(server, 5),
        (std::vector<std::string>{
            "Worker[w1]:Updating transcode stats", "Worker[w1]:[Step W08] [-success-] Job end",
            "Worker[w1]:Transcoding successful. Finished job.",
            "Worker[w1]:[Step W10] Worker processing end",
            "Worker[w1]:Successfully updated server with verdict: transcodeSuccess"}));
    EXPECT_TRUE(uploads().empty());
    const Json obj = Json::parse(item_end_bodies().at(0))["data"]["obj"];
    EXPECT_EQ(obj["status"], "transcodeSuccess");
    EXPECT_EQ(obj["stagedLog"], "staged");
    EXPECT_EQ(outcomes(1), std::vector<std::string>{"tSuc"});
    EXPECT_EQ(counters(), (std::vector<std::string>{"LibrarySettingsJSONDB totalTranscodeCount",
                                                    "StatisticsJSONDB totalTranscodeCount"}));
}

TEST_F(SuccessEnd, UnmappedNodeUploadsTheLocalFileUnderTheServersName) {
    context.nodeConfig.nodeType = "unmapped";
    // Without translators, the record's path is the server's name for the file as it stands.
    context.nodeConfig.pathTranslators.clear();
    context.nodeConfig.unmappedNodeCache = dir.str();
    // The local copy lies at the server path placed under the cache folder; the upload finds it
    // there, as the hash check shows.
    const auto local = dir.write_file("mnt/cache/w/a.mkv", std::string(100000, 'v'));
    const Json done = {{"_id", "/mnt/cache/w/a.mkv"}, {"file", "/mnt/cache/w/a.mkv"}};
    ASSERT_TRUE(finish_job_success(context, original, job, library, done, "", 1).ok());

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // The uploaded bytes hash to the local file's SHA-256, and a "filePath" field carries the
    // server's name.
    EXPECT_EQ(sent[0]["files"][0]["sha256"], *sha256_file_hex(local));
    bool named = false;
    for (const Json& field : sent[0]["fields"])
        named = named || field == Json::array({"filePath", "/mnt/cache/w/a.mkv"});
    EXPECT_TRUE(named) << sent[0]["fields"];
    EXPECT_EQ(test::wait_for_job_report_lines(server, 7),
              (std::vector<std::string>{
                  "Worker[w1]:Node uploading \"/mnt/cache/w/a.mkv\" to server",
                  "Worker[w1]:Upload complete", "Worker[w1]:Updating transcode stats",
                  "Worker[w1]:[Step W08] [-success-] Job end",
                  "Worker[w1]:Transcoding successful. Finished job.",
                  "Worker[w1]:[Step W10] Worker processing end",
                  "Worker[w1]:Successfully updated server with verdict: transcodeSuccess"}));
    EXPECT_EQ(outcomes(1), std::vector<std::string>{"tSuc"});
}

TEST_F(SuccessEnd, FailedUploadEndsTheItemAsAnErrorWithTheLibraryRecord) {
    context.nodeConfig.nodeType = "unmapped";
    context.nodeConfig.unmappedNodeCache = dir.str();
    context.nodeConfig.pathTranslators.clear();
    // Neither "file" nor "_id": there is no local file to send.
    ASSERT_TRUE(
        finish_job_success(context, original, job, library, Json::object(), "staged", 1).ok());
    const Json obj = Json::parse(item_end_bodies().at(0))["data"]["obj"];
    EXPECT_EQ(obj["status"], "transcodeError");
    EXPECT_EQ(obj["lastCompletedCacheFile"], original);
    EXPECT_EQ(obj["stagedLog"], "");
    EXPECT_EQ(test::wait_for_job_report_lines(server, 4),
              (std::vector<std::string>{
                  "Worker[w1]:Node uploading \"\" to server",
                  "Worker[w1]:Upload [-error-] No such file or directory",
                  "Worker[w1]:[Step W10] Worker processing end",
                  "Worker[w1]:Successfully updated server with verdict: transcodeError"}));
    EXPECT_EQ(log.count("ERROR Upload [-error-] No such file or directory"), 1u);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(outcomes(1), std::vector<std::string>{"tErr"});
    EXPECT_TRUE(counters().empty());
}

}  // namespace
}  // namespace vornu
