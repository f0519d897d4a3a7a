// The runner's calls into the node: allow-list, parameter rules and the
// requests each method sends to a fake server.
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_dispatch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "node/utils/request_queue.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_server_methods.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;

class RunnerCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The nodeName set here is the n1 that job.log later expects in its Node[n1] prefix;
        // verboseLogs is removed so it cannot carry over from the outer environment.
        env.set("vornuConfig", R"({"nodeName":"n1","apiKey":"k"})");
        env.unset("verboseLogs");
        // Default reply for every POST path, which is why several tests expect {"done":true} back;
        // single tests replace it with set_reply or put one-off replies ahead of it with
        // queue_replies.
        server.set_reply("POST", "*", {{"status", 200}, {"body", {{"done", true}}}});
        // If the fake server's URL cannot be parsed, the ASSERT ends SetUp and gtest skips the
        // test body.
        auto parsed = parse_server_url(server.base_url(), "key");
        ASSERT_TRUE(parsed.ok());
        context.connection = *parsed;
        context.worker_id = "w1";
        context.job = {{"jobId", "j1"}};
        context.config.nodeID = "node-1";
        // The handler takes the same mutex the tests lock before reading updates, so a push from
        // another thread cannot race a read.
        context.worker_update = std::make_shared<const WorkerUpdateHandler>([this](const Json& m) {
            std::lock_guard guard(lock);
            updates.push_back(m);
        });
    }

    // Every fixture test goes through the dispatcher's single entry point, so the allow-list and
    // parameter checks run before any method body.
    Result<Json> call(const std::string& method, Json params) {
        return handle_stdio_rpc_request(context, method, std::move(params));
    }

    // The bodies posted so far, each read as JSON.
    std::vector<Json> bodies(size_t count) {
        // Blocks until count requests have been recorded. The fake server keeps each body as a
        // string, so each one is parsed back into JSON here.
        std::vector<Json> out;
        for (const Json& r : server.wait_for_requests(count))
            out.push_back(Json::parse(r["body"].get<std::string>()));
        return out;
    }

    test::EnvGuard env;
    FakeServerSession server;
    StdioRpcCallContext context;
    std::mutex lock;
    std::vector<Json> updates;
};

// Pins both the members of the allow-list and their order, so adding, renaming or reordering a
// method must update this list.
TEST_F(RunnerCalls, AllowListHoldsNineMethods) {
    EXPECT_EQ(std::vector<std::string_view>(STDIO_RPC_METHODS.begin(), STDIO_RPC_METHODS.end()),
              (std::vector<std::string_view>{
                  "job.log", "log.outcome", "stats.update", "worker.update", "db.crudTransDBN",
                  "plugin.installDeps", "scan.individualFile", "server.axiosMiddleware",
                  "file.shouldDownloadWorkingFile"}));
}

// Each case must fail before any request is sent. "Job.log" and "job.log " show that method names
// must match exactly. "nope" with null params gets the allow-list error, so the method is checked
// before the params. worker.update has its own object message. A missing key fails before a string
// inc is looked at. A missing deps gets the same message as a mixed array.
TEST_F(RunnerCalls, RefusalsAndParameterRulesSendNothing) {
    struct Case {
        const char* method;
        Json params;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Job.log", Json::object(), "Vask plugin bridge method is not allowlisted: Job.log"},
        {"job.log ", Json::object(), "Vask plugin bridge method is not allowlisted: job.log "},
        {"nope", nullptr, "Vask plugin bridge method is not allowlisted: nope"},
        {"job.log", Json::array(), "Vask plugin bridge params must be an object"},
        {"stats.update", nullptr, "Vask plugin bridge params must be an object"},
        {"worker.update", "x", "worker.update payload must be an object"},
        {"job.log", {{"message", 5}}, "Vask plugin bridge param message must be a string"},
        {"stats.update",
         {{"db", "L1"}, {"key", "k"}, {"inc", "1"}},
         "Vask plugin bridge param inc must be a number"},
        {"stats.update",
         {{"db", "L1"}, {"inc", "1"}},
         "Vask plugin bridge param key must be a string"},
        {"server.axiosMiddleware",
         {{"endpoint", "x"}, {"skipTranslation", "true"}},
         "Vask plugin bridge param skipTranslation must be a boolean"},
        {"server.axiosMiddleware",
         {{"skipTranslation", nullptr}},
         "Vask plugin bridge param endpoint must be a string"},
        {"db.crudTransDBN",
         {{"collection", "C"}, {"mode", "getById"}, {"docID", 7}},
         "Vask plugin bridge param docID must be a string"},
        {"plugin.installDeps",
         {{"deps", {"a", 1}}},
         "Vask plugin bridge param deps must be an array of strings"},
        {"plugin.installDeps", Json::object(),
         "Vask plugin bridge param deps must be an array of strings"},
        {"file.shouldDownloadWorkingFile",
         {{"filePath", nullptr}},
         "Vask plugin bridge param filePath must be a string"},
    };
    for (const Case& c : cases) {
        // The method and its compact params label each failing case in the test output.
        SCOPED_TRACE(std::string(c.method) + " " + json_dump_compact(c.params));
        auto result = call(c.method, c.params);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // The pause gives any stray background post time to arrive before the test asserts that none
    // did.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(updates.empty());
}

// rpc_param_number takes integers and fractions alike and rejects null. A missing optional bool
// reads as false, and rpc_param_any returns JSON null for a missing key.
TEST_F(RunnerCalls, NumberRuleTakesIntegersAndFractions) {
    EXPECT_EQ(*rpc_param_number({{"n", 3}}, "n"), 3.0);
    EXPECT_EQ(*rpc_param_number({{"n", 2.5}}, "n"), 2.5);
    EXPECT_FALSE(rpc_param_number({{"n", nullptr}}, "n").ok());
    EXPECT_EQ(*rpc_param_bool_optional(Json::object(), "b"), false);
    EXPECT_EQ(rpc_param_any(Json::object(), "a"), nullptr);
}

// The same obj goes first to the library settings document named by db, then to the "statistics"
// document. inc is serialized as 1.0 because it is read as a number, not kept as an integer. A
// call in which every update succeeds returns an empty jobLogs array.
TEST_F(RunnerCalls, StatsUpdateSendsTwoIncdecRequestsInOrder) {
    auto result = call("stats.update", {{"db", "L1"}, {"key", "transcodes"}, {"inc", 1}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, (Json{{"jobLogs", Json::array()}}));
    const auto records = server.wait_for_requests(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["path"], "/api/v2/cruddb");
    EXPECT_EQ(
        records[0]["body"],
        R"({"data":{"collection":"LibrarySettingsJSONDB","mode":"incdec","docID":"L1","obj":{"key":"transcodes","inc":1.0}}})");
    EXPECT_EQ(
        records[1]["body"],
        R"({"data":{"collection":"StatisticsJSONDB","mode":"incdec","docID":"statistics","obj":{"key":"transcodes","inc":1.0}}})");
}

TEST_F(RunnerCalls, StatsUpdateReportsAFailedTargetInJobLogs) {
    // Only the first cruddb request gets this error body. The second falls back to the fixture's
    // default reply.
    server.queue_replies("POST", "/api/v2/cruddb",
                         {{{"status", 200}, {"body", {{"error", "no such library"}}}}});
    auto result = call("stats.update", {{"db", "L1"}, {"key", "transcodes"}, {"inc", 1}});
    ASSERT_TRUE(result.ok());
    // A failed target does not fail the call. It becomes a jobLogs line in the form "Error
    // updating stats <collection>/<docID>/<key>: <error>".
    EXPECT_EQ(
        *result,
        (Json{{"jobLogs",
               {"Error updating stats LibrarySettingsJSONDB/L1/transcodes: no such library"}}}));
    EXPECT_EQ(server.wait_for_requests(2).size(), 2u) << "the second target is still sent";
}

// Updates are checked right after the calls return, without waiting, so the handler runs before
// worker.update returns. An empty payload still produces a message, and the result is null.
TEST_F(RunnerCalls, WorkerUpdateReachesTheSessionsHandler) {
    auto empty = call("worker.update", Json::object());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, nullptr);
    ASSERT_TRUE(call("worker.update", {{"percentage", 40}, {"status", "x"}}).ok());
    std::lock_guard guard(lock);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(json_dump_compact(updates[0]), R"({"type":"updateWorker","payload":{}})");
    EXPECT_EQ(json_dump_compact(updates[1]),
              R"({"type":"updateWorker","payload":{"percentage":40,"status":"x"}})");
}

// The text is "Node[<nodeName>]:Worker[<worker_id>]:<message>" and the whole job object goes with
// it. An empty message is still posted with just the prefix.
TEST_F(RunnerCalls, JobLogAddsAWorkerLineToTheJobReport) {
    auto result = call("job.log", {{"message", "hello"}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, nullptr);
    ASSERT_TRUE(call("job.log", {{"message", ""}}).ok());
    const auto sent = bodies(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["data"]["text"], "Node[n1]:Worker[w1]:hello");
    EXPECT_EQ(sent[0]["data"]["job"], context.job);
    EXPECT_EQ(sent[1]["data"]["text"], "Node[n1]:Worker[w1]:");
}

TEST_F(RunnerCalls, LogOutcomeRecordsTheVerdictInTheBackground) {
    // The call returns null at once, and the insert is only seen by waiting on the server.
    ASSERT_EQ(*call("log.outcome", {{"outcome", {{"a", 1}}}}), nullptr);
    auto first = bodies(1);
    ASSERT_EQ(*call("log.outcome", Json::object()), nullptr);
    // Waits for the two requests posted so far, including the first call's, so both are checked
    // together.
    auto both = bodies(2);
    std::vector<std::string> codes;
    for (const Json& body : both) {
        const Json& data = body["data"];
        EXPECT_EQ(data["collection"], "WorkerVerdictHistoryJSONDB");
        EXPECT_EQ(data["mode"], "insert");
        // Each verdict gets a 7-character id that is used both as docID and as obj._id.
        EXPECT_EQ(data["docID"], data["obj"]["_id"]);
        EXPECT_EQ(data["obj"]["_id"].get<std::string>().size(), 7u);
        codes.push_back(data["obj"]["t"]);
    }
    // The outcome is stored as compact JSON text in t, and a missing outcome is stored as an empty
    // string.
    EXPECT_EQ(codes, (std::vector<std::string>{R"({"a":1})", ""}));
    // The verdict threads are never joined: let them read their replies
    // before the test program ends under them.
    std::this_thread::sleep_for(300ms);
}

// A missing obj is sent as an explicit null, and the reply body is returned unchanged as the
// result.
TEST_F(RunnerCalls, DatabaseCallWithoutObjSendsNull) {
    auto result = call("db.crudTransDBN",
                       {{"collection", "FileJSONDB"}, {"mode", "getById"}, {"docID", "a"}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, (Json{{"done", true}}));
    EXPECT_EQ(server.wait_for_requests(1)[0]["body"],
              R"({"data":{"collection":"FileJSONDB","mode":"getById","docID":"a","obj":null}})");
}

TEST_F(RunnerCalls, ServerCallOfAnEndedSessionStopsRetrying) {
    server.set_reply("POST", "*", {{"status", 500}});
    // The retry check reads the shared session_ended flag. Because the flag is already set, the
    // 500 reply ends the call after one request and well within 2s.
    context.connection.stop_retrying = [ended = context.session_ended] { return ended->load(); };
    context.session_ended->store(true);
    const auto start = std::chrono::steady_clock::now();
    auto result = call("db.crudTransDBN", {{"collection", "C"}, {"mode", "getAll"}, {"docID", ""}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The abandoned request still returns an ok Result, with the reason carried in an error
    // object.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result,
              (Json{{"error", "Request to /api/v2/cruddb abandoned: its caller has ended"}}));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Leading slashes are stripped. A path that starts with "api/" is kept as it is. Any leading "v2/"
// segments collapse into one "api/v2/" prefix, so "//v2/v2/x" becomes "api/v2/x". Only leading
// segments are touched, so "v2/api/x" becomes "api/v2/api/x", and empty or "/" gives "api/v2/".
TEST(AxiosMiddlewarePath, EndpointRewrite) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v2/cruddb", "api/v2/cruddb"},
        {"api/v2/x", "api/v2/x"},
        {"v2/x", "api/v2/x"},
        {"x", "api/v2/x"},
        {"//v2/v2/x", "api/v2/x"},
        {"api/x", "api/x"},
        {"", "api/v2/"},
        {"/", "api/v2/"},
        {"v2/api/x", "api/v2/api/x"},
    };
    for (const auto& [endpoint, path] : cases)
        EXPECT_EQ(axios_middleware_path(endpoint), path) << endpoint;
}

TEST_F(RunnerCalls, AxiosMiddlewarePostsDataToTheRewrittenPath) {
    // The request goes out under the rewritten path with a leading slash, and a missing data field
    // is posted as {"data":null}.
    auto result = call("server.axiosMiddleware", {{"endpoint", "/v2/x"}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, (Json{{"done", true}}));
    const Json record = server.wait_for_requests(1)[0];
    EXPECT_EQ(record["path"], "/api/v2/x");
    EXPECT_EQ(record["body"], R"({"data":null})");
}

TEST_F(RunnerCalls, AxiosMiddlewareTranslatesUnlessSkipped) {
    // The outgoing "/mnt/media/a.mkv" is posted as "/media/a.mkv", and the reply's "/media/b.mkv"
    // comes back as "/mnt/media/b.mkv". With skipTranslation set, both directions pass through
    // unchanged.
    context.config.pathTranslators = {IpathTranslators{"/media", "/mnt/media"}};
    server.set_reply("POST", "*", {{"status", 200}, {"body", {{"file", "/media/b.mkv"}}}});
    auto translated = call("server.axiosMiddleware",
                           {{"endpoint", "api/v2/y"}, {"data", {{"file", "/mnt/media/a.mkv"}}}});
    auto skipped = call("server.axiosMiddleware", {{"endpoint", "api/v2/y"},
                                                   {"data", {{"file", "/mnt/media/a.mkv"}}},
                                                   {"skipTranslation", true}});
    ASSERT_TRUE(translated.ok() && skipped.ok());
    EXPECT_EQ(*translated, (Json{{"file", "/mnt/media/b.mkv"}}));
    EXPECT_EQ(*skipped, (Json{{"file", "/media/b.mkv"}}));
    const auto records = server.wait_for_requests(2);
    EXPECT_EQ(records[0]["body"], R"({"data":{"file":"/media/a.mkv"}})");
    EXPECT_EQ(records[1]["body"], R"({"data":{"file":"/mnt/media/a.mkv"}})");
}

TEST_F(RunnerCalls, ScanIndividualFileWithNothingGiven) {
    // With no params, file and scanTypes are posted as null. The reply is returned under "file"
    // next to a jobLogs line that ends in null.
    auto result = call("scan.individualFile", Json::object());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result,
              (Json{{"file", {{"done", true}}}, {"jobLogs", {"scanIndividualFile:null"}}}));
    const Json record = server.wait_for_requests(1)[0];
    EXPECT_EQ(record["path"], "/api/v2/scan-individual-file");
    EXPECT_EQ(record["body"], R"({"data":{"file":null,"scanTypes":null}})");
}

TEST_F(RunnerCalls, ShouldDownloadWorkingFileFetchesAMissingFileAndNamesBothPaths) {
    test::TempDir dir;
    const std::string path = (dir.path() / "a.mkv").string();
    // The file does not exist, so it is fetched from the download endpoint and this reply body
    // becomes its content.
    server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"body", "media"}});
    auto result = call("file.shouldDownloadWorkingFile", {{"filePath", path}});
    ASSERT_TRUE(result.ok()) << result.error();
    // jobLogs names the path twice as a compact JSON array. Both entries are the same path here.
    EXPECT_EQ(
        *result,
        (Json{{"jobLogs",
               {"shouldDownloadWorkingFile:" + json_dump_compact(Json::array({path, path}))}}}));
    EXPECT_EQ(test::read_file(path), "media");
    // The download's progress reached the worker as update messages.
    std::lock_guard guard(lock);
    ASSERT_FALSE(updates.empty());
    // The last progress message reports 100 percent once the download completes.
    EXPECT_EQ(updates.back()["payload"]["percentage"], 100.0);
}

TEST_F(RunnerCalls, ShouldDownloadWorkingFileFailsWithTheDownloadsError) {
    test::TempDir dir;
    // A file where the working file's folder should be: the folder cannot be made.
    const std::string blocker = dir.write_file("blocker", "x").string();
    // Making the folder under a plain file fails, and the system's error text becomes the call's
    // error.
    auto result = call("file.shouldDownloadWorkingFile", {{"filePath", blocker + "/a.mkv"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory");
}

// Mapped nodes accept the original file even when it is missing, and any other file only if it
// exists. Unmapped nodes reject missing files. They accept files under a work folder whatever the
// job. Otherwise they need a "<path>.vornu" file whose jobId equals the job's non-blank jobId. Any
// other node type accepts an existing file.
TEST(WorkingFileUsable, Decisions) {
    test::TempDir dir;
    const std::string outside = dir.write_file("lib/a.mkv", "x").string();
    const std::string in_work = dir.write_file("vornu-workDir2/w1/a.mkv", "x").string();
    const std::string matching = dir.write_file("lib/b.mkv", "x").string();
    dir.write_file("lib/b.mkv.vornu", R"({"jobId":"j1"})");
    const std::string other_job = dir.write_file("lib/c.mkv", "x").string();
    dir.write_file("lib/c.mkv.vornu", R"({"jobId":"j2"})");
    const std::string broken_info = dir.write_file("lib/d.mkv", "x").string();
    dir.write_file("lib/d.mkv.vornu", "not json");
    const std::string fifo_info = dir.write_file("lib/e.mkv", "x").string();
    // A FIFO beside the file has to be rejected. The case expects false rather than a hang on
    // reading it.
    ASSERT_EQ(::mkfifo((fifo_info + ".vornu").c_str(), 0600), 0);
    const std::string missing = (dir.path() / "lib/none.mkv").string();
    const Json job = {{"jobId", "j1"}};
    const Json blank_job = {{"jobId", "  "}};

    struct Case {
        const char* name;
        const char* node_type;
        std::string path;
        std::string original_id;
        Json job;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"mapped original, even when missing", "mapped", missing, missing, job, true},
        {"mapped other existing file", "mapped", outside, "/o", job, true},
        {"mapped missing file", "mapped", missing, "/o", job, false},
        {"unmapped missing file", "unmapped", missing, missing, job, false},
        {"unmapped in a work folder", "unmapped", in_work, "/o", blank_job, true},
        {"unmapped without job info", "unmapped", outside, "/o", job, false},
        {"unmapped, job info names the job", "unmapped", matching, "/o", job, true},
        {"unmapped, job info names another job", "unmapped", other_job, "/o", job, false},
        {"unmapped, job info not JSON", "unmapped", broken_info, "/o", job, false},
        {"unmapped, job info is a FIFO", "unmapped", fifo_info, "/o", job, false},
        {"unmapped, blank jobId", "unmapped", matching, "/o", blank_job, false},
        {"other node type, existing file", "", outside, "/o", blank_job, true},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        NodeConfig config;
        config.nodeType = c.node_type;
        EXPECT_EQ(working_file_usable(config, c.path, c.original_id, c.job, log.logger()), c.usable)
            << c.name;
    }
    // original_file_id prefers a non-empty string _id and falls back to file. A non-string _id
    // with no file gives an empty string.
    EXPECT_EQ(original_file_id({{"_id", ""}, {"file", "/f"}}), "/f");
    EXPECT_EQ(original_file_id({{"_id", "/i"}, {"file", "/f"}}), "/i");
    EXPECT_EQ(original_file_id({{"_id", 5}}), "");
}

}  // namespace
}  // namespace vornu
