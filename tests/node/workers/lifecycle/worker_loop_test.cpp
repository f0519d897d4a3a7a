/*
 * Tests run_worker_loop. Each pass posts to get-new-task and reads the kind of the reply, then
 * ends the worker, waits and asks again, or reports the task and hands it to the body for its
 * worker type. The WorkerLoop fixture records the pauses asked of hooks.sleep instead of sleeping,
 * and its bodies record their names and the state shown while they run. Job-report parts go
 * through the process-wide request queue, so the fixture and every per-case session wait for it to
 * empty before their server closes. Cases that need their own server make a fresh session per
 * iteration and point the connection at it.
 */
#include "node/workers/lifecycle/worker_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/env_config.h"
#include "core/os_error.h"
#include "node/utils/request_queue.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeServerSession;

// The worker id expected in requests, log lines and the state.
constexpr const char* ID = "eager-eel";

// Wraps a body in the status-200 reply form the fake server sends back.
Json reply(const Json& body) {
    return Json{{"status", 200}, {"body", body}};
}

// A task as the server sends it with "newFile".
Json task(const std::string& folder = "/mnt/media") {
    // The folder can be overridden so UnmappedWorkerLoop can place the library inside its cache;
    // the cache here is /mnt/cache.
    return Json{{"outObj",
                 {{"originalLibraryFile", {{"file", "/mnt/media/a.mkv"}}},
                  {"job", {{"jobId", "job-1"}, {"footprintId", "fp"}}}}},
                {"librarySettings", {{"folder", folder}, {"cache", "/mnt/cache"}}}};
}

Json new_file(const Json& object = task()) {
    return reply(Json::array({"newFile", object}));
}

// A reply that ends the worker with status "No tasks" after a single request, as the table cases
// show.
const Json QUEUE_COMPLETED = reply(Json::array({"queueCompleted"}));

// Job-report parts go through the node's one request queue, which insists
// until the server answers 200: every session takes them.
void take_job_reports(FakeServerSession& server) {
    server.set_reply("POST", "/api/v2/log-job-report", reply(Json::object()));
}

// Waits (at most 30 s) until the node's request queue has sent everything:
// job-report parts queued for a session must reach it before it closes, or
// the queue keeps retrying a closed port after the test.
void wait_until_reports_sent() {
    const bool sent = test::poll_until([] {
        const RequestQueueState queue = REQUEST_QUEUE().state();
        // Both must hold: no entry waiting and none in progress.
        return queue.entries == 0 && !queue.processing;
    });
    if (!sent) ADD_FAILURE() << "job reports still queued";
}

// Declared after a session, so the queue is drained while it still listens.
struct ReportsSentAtEnd {
    // Locals are destroyed in reverse order, so this runs before the session declared above it
    // stops listening.
    ~ReportsSentAtEnd() { wait_until_reports_sent(); }
};

// One worker against its own fake server, with recorded pauses and job bodies.
class WorkerLoop : public ::testing::Test {
  protected:
    WorkerLoop() {
        // The apiKey here is expected masked as "*****" in the second job-report line.
        env.set("vornuConfig",
                R"({"nodeName":"node-a","apiKey":"secret-key","nodeType":"mapped"})");
        take_job_reports(server);
        auto parsed = parse_server_url(server.base_url(), "key");
        EXPECT_TRUE(parsed.ok());
        connection = *parsed;
        config.nodeID = "node-1";
        // Only records the length of each pause in milliseconds, so the tests check waits without
        // spending them.
        hooks.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); };
        // Builds a body that records its name and snapshots the shown state. It checks that it
        // received task() and the fixture's worker id, runs during_body if one is set, and returns
        // the fixed outcome.
        auto record = [this](const char* name, Status outcome) {
            return [this, name, outcome](const WorkerJobContext& context, const Json& given) {
                calls.push_back(name);
                shownAtBody = worker_state_to_json(*context.workerState->lock());
                EXPECT_EQ(given, task());
                EXPECT_EQ(context.workerId, ID);
                if (during_body) during_body();
                return outcome;
            };
        };
        hooks.bodies.analyse_file = record("analyse_file", Status{});
        hooks.bodies.run_healthcheck = record("run_healthcheck", Status{});
    }

    // Runs before the members are destroyed, so the fixture's server still listens while the queue
    // drains.
    ~WorkerLoop() override { wait_until_reports_sent(); }

    void start_worker(const std::string& type = "transcodecpu", const std::string& priority = "") {
        // A new state for each call, so one run's status, log or kill request never carries over
        // to the next.
        state = share_worker_state(new_worker_runtime_state(ID, type, priority, false, false));
    }
    void run() { run_worker_loop(connection, config, RuntimePaths{}, log.logger(), state, hooks); }
    Json shown() { return worker_state_to_json(*state->lock()); }
    void stop_now(const std::string& cause = "user") {
        // A Cancel kill request with the given cause, set under the state's lock as the loop reads
        // it.
        state->lock()->killRequest = KillRequest{cause, WorkerKillKind::Cancel};
    }

    // The bodies the worker posted to get-new-task, as sent.
    std::vector<std::string> task_requests() {
        std::vector<std::string> bodies;
        for (const auto& record : server.requests())
            if (record["path"] == GET_NEW_TASK_PATH) bodies.push_back(record["body"]);
        return bodies;
    }
    // The job-report texts that reached the server (they are queued).
    std::vector<std::string> report_texts(size_t expected) {
        std::vector<std::string> texts;
        test::poll_until(
            [&] {
                texts.clear();
                for (const auto& record : server.requests())
                    if (record["path"] == "/api/v2/log-job-report")
                        texts.push_back(
                            Json::parse(record["body"].get<std::string>())["data"]["text"]);
                return texts.size() >= expected;
            },
            60s);
        return texts;
    }

    test::EnvGuard env;
    FakeServerSession server;
    test::LogCapture log;
    ServerConnection connection;
    NodeConfig config;
    WorkerLoopHooks hooks;
    WorkerStateHandle state;
    std::vector<int64_t> pauses;
    std::vector<std::string> calls;
    Json shownAtBody;
    std::function<void()> during_body;
};

// Without a priority the request has no automation key; with one, automation.priorityFileId
// carries it. Both runs end at queueCompleted and share this server, so the bodies appear in run
// order.
TEST_F(WorkerLoop, TheRequestNamesNodeWorkerAndTypeAndAPriorityFileOnlyWhenThereIsOne) {
    server.set_reply("POST", GET_NEW_TASK_PATH, QUEUE_COMPLETED);
    start_worker("healthcheckgpu");
    run();
    start_worker("transcodecpu", "file-9");
    run();
    EXPECT_EQ(
        task_requests(),
        (std::vector<std::string>{
            R"({"data":{"nodeID":"node-1","workerID":"eager-eel","workerType":"healthcheckgpu"}})",
            R"({"data":{"nodeID":"node-1","workerID":"eager-eel","workerType":"transcodecpu",)"
            R"("automation":{"priorityFileId":"file-9"}}})"}));
}

// queueCompleted is matched anywhere in the kind, so "xqueueCompletedy" also ends the worker.
// newFile must match exactly, so "newFileX" is treated like requestNewItem: one 200 ms pause and a
// second request. Malformed replies end the worker with Error after one request.
TEST_F(WorkerLoop, RepliesWithoutATaskEndTheWorkerOrWaitAndAskAgain) {
    struct Case {
        const char* name;
        Json first;  // the second reply is always queueCompleted
        std::string status;
        std::string workerLog;  // a prefix
        size_t requests;
        std::vector<int64_t> pauses;
    };
    const Case cases[] = {
        {"an empty array", reply(Json::array()), "No tasks", "", 1, {}},
        {"queueCompleted inside the kind",
         reply(Json::array({"xqueueCompletedy", 1})),
         "No tasks",
         "",
         1,
         {}},
        {"requestNewItem", reply(Json::array({"requestNewItem"})), "No tasks", "", 2, {200}},
        {"a kind that only begins with newFile",
         reply(Json::array({"newFileX", Json::object()})),
         "No tasks",
         "",
         2,
         {200}},
        {"newFile without a task",
         reply(Json::array({"newFile"})),
         "Error",
         "get-new-task newFile response is missing args",
         1,
         {}},
        {"a number first",
         reply(Json::array({42})),
         "Error",
         "get-new-task response first item is not a string",
         1,
         {}},
        {"an object",
         reply(Json{{"a", 1}}),
         "Error",
         "invalid type: map, expected a sequence",
         1,
         {}},
        {"an array followed by text",
         reply(R"(["queueCompleted"] tail)"),
         "Error",
         "[json.exception.parse_error.101] parse error at line 1",
         1,
         {}},
    };
    for (const auto& c : cases) {
        FakeServerSession own;
        ReportsSentAtEnd drained;
        take_job_reports(own);
        // The queued reply is used once; after it, set_reply answers every further request.
        own.queue_replies("POST", GET_NEW_TASK_PATH, {c.first});
        own.set_reply("POST", GET_NEW_TASK_PATH, QUEUE_COMPLETED);
        auto parsed = parse_server_url(own.base_url(), "key");
        ASSERT_TRUE(parsed.ok());
        connection = *parsed;
        pauses.clear();
        test::LogCapture capture;
        start_worker();
        // Uses this case's own logger, so the comparison below sees only this case's lines.
        run_worker_loop(connection, config, RuntimePaths{}, capture.logger(), state, hooks);
        const Json end = shown();
        EXPECT_EQ(end["status"], c.status) << c.name;
        // rfind with position 0 tests for a prefix, since error texts such as the parse error can
        // go on past the expected part.
        EXPECT_EQ(end["workerLog"].get<std::string>().rfind(c.workerLog, 0), 0u)
            << c.name << ": " << end["workerLog"];
        EXPECT_EQ(own.requests().size(), c.requests) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
        std::vector<std::string> lines;
        // Only an Error status adds one ERROR line, holding the whole workerLog; other cases log
        // nothing.
        if (c.status == "Error")
            lines.push_back("ERROR Worker eager-eel failed: " +
                            end["workerLog"].get<std::string>());
        EXPECT_EQ(capture.lines(), lines) << c.name;
        // No case reaches a body, so calls stays empty across all iterations without being
        // cleared.
        EXPECT_TRUE(calls.empty()) << c.name;
    }
}

// transcodecpu runs analyse_file and healthcheckgpu runs run_healthcheck. An unknown type runs no
// body and ends in Error, yet still gets the three report lines first.
TEST_F(WorkerLoop, ATaskIsReportedInThreeLinesAndRunByTheBodyOfTheWorkerType) {
    struct Case {
        std::string type;
        std::vector<std::string> calls;
        std::string status;
    };
    const Case cases[] = {
        {"transcodecpu", {"analyse_file"}, "Finished"},
        {"healthcheckgpu", {"run_healthcheck"}, "Finished"},
        {"mystery", {}, "Error"},
    };
    for (const auto& c : cases) {
        FakeServerSession own;
        ReportsSentAtEnd drained;
        take_job_reports(own);
        own.set_reply("POST", GET_NEW_TASK_PATH, new_file());
        auto parsed = parse_server_url(own.base_url(), "key");
        ASSERT_TRUE(parsed.ok());
        connection = *parsed;
        calls.clear();
        // Every reply is newFile, so only the priority file keeps the loop from asking again after
        // the task.
        start_worker(c.type, "file-1");  // a priority worker ends after its task
        test::LogCapture capture;
        run_worker_loop(connection, config, RuntimePaths{}, capture.logger(), state, hooks);
        EXPECT_EQ(calls, c.calls) << c.type;
        EXPECT_EQ(shown()["status"], c.status) << c.type;

        std::vector<std::string> texts;
        // Reports arrive later through the queue, so this polls up to 3000 times 20 ms, about 60
        // s.
        for (int i = 0; i < 3000 && texts.size() < 3; ++i) {
            texts.clear();
            for (const auto& record : own.requests()) {
                if (record["path"] != "/api/v2/log-job-report") continue;
                const Json data = Json::parse(record["body"].get<std::string>())["data"];
                // Every report part carries the task's job object unchanged.
                EXPECT_EQ(data["job"], (Json{{"jobId", "job-1"}, {"footprintId", "fp"}}));
                texts.push_back(data["text"]);
            }
            if (texts.size() < 3) std::this_thread::sleep_for(20ms);
        }
        // Each line starts with Node[nodeName] from vornuConfig; the second is that configuration
        // with the apiKey masked.
        EXPECT_EQ(texts,
                  (std::vector<std::string>{
                      "Node[node-a]:[Step N01] [2.81.01] Node relay received job",
                      R"(Node[node-a]:{"nodeName":"node-a","apiKey":"*****","nodeType":"mapped"})",
                      "Node[node-a]:Node relay sending job to worker:eager-eel",
                  }))
            << c.type;
        if (c.calls.empty()) {
            EXPECT_EQ(shown()["workerLog"], "Unsupported worker type: mystery");
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{"ERROR Worker eager-eel failed: Unsupported worker "
                                               "type: mystery"});
        }
    }
}

// A fresh runtime state plus the task fields is what the body must see. Every leftover value set
// below, isFlowWorker included, must be back to its fresh value, and the file sizes read 0.
TEST_F(WorkerLoop, TheStateFollowsEachMomentOfTheLoop) {
    // Left over from an earlier item: the pass start clears it all.
    start_worker();
    {
        auto guard = state->lock();
        guard->status = "old";
        guard->ETA = "1:00:00";
        guard->fps = 24;
        guard->percentage = 55;
        guard->outputFileSizeInGbytes = 2;
        guard->estSize = 3;
        guard->workerLog = "old log";
        guard->CLIType = "ffmpeg";
        guard->preset = "-c copy";
        guard->workDir = "/work";
        guard->job = Json{{"jobId", "old"}};
        guard->sourcefileSizeInGbytes = 1.5;
        guard->originalfileSizeInGbytes = 2.5;
        guard->isFlowWorker = true;
    }
    server.queue_replies("POST", GET_NEW_TASK_PATH, {new_file()});
    server.set_reply("POST", GET_NEW_TASK_PATH, QUEUE_COMPLETED);
    run();

    // At the body: the pass start, then the task received and announced.
    Json expected =
        worker_state_to_json(new_worker_runtime_state(ID, "transcodecpu", "", false, false));
    expected["status"] = "New task received";
    expected["file"] = "/mnt/media/a.mkv";
    expected["ETA"] = "Calc...";
    expected["percentage"] = 0.0;
    expected["job"] = Json{{"jobId", "job-1"}, {"footprintId", "fp"}};
    expected["sourcefileSizeInGbytes"] = 0;
    expected["originalfileSizeInGbytes"] = 0;
    // statusTs is a timestamp that cannot be predicted, so it is copied from the actual value
    // before comparing.
    expected["statusTs"] = shownAtBody["statusTs"];
    EXPECT_EQ(shownAtBody, expected);

    // Finished, 1 s, then the next pass start and "No tasks".
    EXPECT_EQ(pauses, std::vector<int64_t>{1000});
    expected["status"] = "No tasks";
    // At the end, ETA "Calc..." and percentage 0 remain from the task, while file and job show
    // that no task is held.
    expected["file"] = "Getting new task...";
    expected["job"] = Json::object();
    const Json end = shown();
    expected["statusTs"] = end["statusTs"];
    EXPECT_EQ(end, expected);
    EXPECT_EQ(task_requests().size(), 2u);
}

// A stop before the pass sends no request and leaves file as "before". Idle sends none and clears
// file. A priority file ends Finished at 100 percent. A stop during a task gives Cancelled, and a
// failure under a stop is logged as WARN "stopped" rather than ERROR. A failure without a stop
// gives Error, and neither asks for another task.
TEST_F(WorkerLoop, StopRequestsIdleAndPriorityFilesEndTheWorker) {
    struct Case {
        const char* name;
        std::string priority;
        bool stopBefore;
        bool idleBefore;
        bool stopDuringBody;
        Status outcome;
        std::string status;
        double percentage;
        std::string file;
        std::string workerLog;
        size_t requests;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a stop before the pass", "", true, false, false, {}, "Cancelled", 0, "before", "", 0, {}},
        {"idle", "", false, true, false, {}, "Idle", 0, "", "", 0, {}},
        {"a priority file",
         "file-1",
         false,
         false,
         false,
         {},
         "Finished",
         100,
         "/mnt/media/a.mkv",
         "",
         1,
         {}},
        {"a stop during a task that succeeds",
         "",
         false,
         false,
         true,
         {},
         "Cancelled",
         0,
         "/mnt/media/a.mkv",
         "",
         1,
         {}},
        {"a stop during a task that fails",
         "",
         false,
         false,
         true,
         make_error("tool broke"),
         "Cancelled",
         0,
         "/mnt/media/a.mkv",
         "tool broke",
         1,
         {"WARN Worker eager-eel stopped: tool broke"}},
        {"a task that fails",
         "",
         false,
         false,
         false,
         make_error("tool broke"),
         "Error",
         0,
         "/mnt/media/a.mkv",
         "tool broke",
         1,
         {"ERROR Worker eager-eel failed: tool broke"}},
    };
    for (const auto& c : cases) {
        FakeServerSession own;
        ReportsSentAtEnd drained;
        take_job_reports(own);
        own.set_reply("POST", GET_NEW_TASK_PATH, new_file());
        auto parsed = parse_server_url(own.base_url(), "key");
        ASSERT_TRUE(parsed.ok());
        connection = *parsed;
        start_worker("transcodecpu", c.priority);
        {
            auto guard = state->lock();
            guard->file = "before";
            guard->idle = c.idleBefore;
            if (c.stopBefore) guard->killRequest = KillRequest{"user", WorkerKillKind::Cancel};
        }
        // Captures the case by reference and is reassigned on every iteration, so it always reads
        // the current case.
        during_body = [&] {
            if (c.stopDuringBody) stop_now();
        };
        // Replaces the recording body, so calls is not used in this test.
        hooks.bodies.analyse_file = [&](const WorkerJobContext&, const Json&) {
            during_body();
            return c.outcome;
        };
        test::LogCapture capture;
        run_worker_loop(connection, config, RuntimePaths{}, capture.logger(), state, hooks);
        const Json end = shown();
        EXPECT_EQ(end["status"], c.status) << c.name;
        EXPECT_EQ(end["percentage"], c.percentage) << c.name;
        EXPECT_EQ(end["file"], c.file) << c.name;
        EXPECT_EQ(end["workerLog"], c.workerLog) << c.name;
        size_t requests = 0;
        for (const auto& record : own.requests())
            requests += record["path"] == GET_NEW_TASK_PATH;
        EXPECT_EQ(requests, c.requests) << c.name;
        EXPECT_EQ(capture.lines(), c.lines) << c.name;
    }
}

// With the default bodies, a task lacking outObj fails with that message, logged once. No request
// path contains item-proc-end, so no item end is reported for it.
TEST_F(WorkerLoop, ATaskTheJobBodyCannotReadFailsTheWorkerAndEndsNoItem) {
    server.set_reply("POST", GET_NEW_TASK_PATH,
                     new_file(Json{{"librarySettings", {{"folder", "/mnt/media"}}}}));
    hooks.bodies = default_worker_job_bodies();
    start_worker();
    run();
    EXPECT_EQ(shown()["status"], "Error");
    EXPECT_EQ(shown()["workerLog"], "get-new-task newFile response is missing outObj");
    EXPECT_EQ(log.count("ERROR Worker eager-eel failed: get-new-task newFile response is missing "
                        "outObj"),
              1u);
    for (const auto& record : server.requests())
        EXPECT_EQ(record["path"].get<std::string>().find("item-proc-end"), std::string::npos);
}

// Three passes each log the same two INFO lines. The first kind is warned in full and otherKind
// draws no warning. The final queueCompleted is warned before the worker ends.
TEST_F(WorkerLoop, AVerboseWorkerAnnouncesItsRequestsAndTheKindsWithoutATask) {
    server.queue_replies(
        "POST", GET_NEW_TASK_PATH,
        {reply(Json::array({"requestNewItem: busy"})), reply(Json::array({"otherKind"}))});
    server.set_reply("POST", GET_NEW_TASK_PATH, QUEUE_COMPLETED);
    start_worker();
    state->lock()->verboseLogs = true;
    run();
    const std::vector<std::string> pass = {"INFO verbose:Item request received",
                                           "INFO verbose:Getting new task"};
    std::vector<std::string> expected = pass;
    expected.push_back("WARN eager-eel: requestNewItem: busy");
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.push_back("WARN eager-eel: queueCompleted");
    EXPECT_EQ(log.lines(), expected);
}

// An unmapped node works in its cache: a library outside it gets the two
// translators published and their node folders created.
class UnmappedWorkerLoop : public WorkerLoop {
  protected:
    // The env configuration starts with no translators, and a priority worker ends after its one
    // task.
    UnmappedWorkerLoop() {
        config.nodeType = "unmapped";
        config.unmappedNodeCache = (tmp.path() / "cache").string();
        env.set("vornuConfig", R"({"nodeName":"node-a","pathTranslators":[]})");
        start_worker("transcodecpu", "file-1");
    }
    test::TempDir tmp;
};

// The library /mnt/media lies outside the cache, so the translator published into the env
// configuration pairs server /mnt with cache + /mnt on the node, and that folder must exist.
TEST_F(UnmappedWorkerLoop, ALibraryOutsideTheCacheGetsItsTranslatorsAndFolders) {
    server.set_reply("POST", GET_NEW_TASK_PATH, new_file());
    run();
    EXPECT_EQ(shown()["status"], "Finished");
    const std::string cache = config.unmappedNodeCache;
    EXPECT_EQ(get_env_config_value("pathTranslators"),
              Json::parse(R"([{"server":"/mnt","node":")" + cache + R"(/mnt"}])"));
    EXPECT_TRUE(fs::is_directory(cache + "/mnt"));
}

TEST_F(UnmappedWorkerLoop, ALibraryInsideTheCacheTouchesNothing) {
    const Json inside = task(config.unmappedNodeCache + "/lib");
    server.set_reply("POST", GET_NEW_TASK_PATH, new_file(inside));
    // The recording body would reject this task since its folder differs from task(), so a plain
    // body is used instead.
    hooks.bodies.analyse_file = [](const WorkerJobContext&, const Json&) { return Status{}; };
    run();
    EXPECT_EQ(shown()["status"], "Finished");
    EXPECT_EQ(get_env_config_value("pathTranslators"), Json::array());
    // Nothing is published and not even the cache folder is created.
    EXPECT_FALSE(fs::exists(config.unmappedNodeCache));
}

TEST_F(UnmappedWorkerLoop, AFolderThatCannotBeMadeFailsTheWorkerWithTheSystemsText) {
    // A regular file where the cache folder belongs makes folder creation fail with ENOTDIR. That
    // system text alone becomes the workerLog, and no body runs.
    tmp.write_file("cache", "a file where the cache folder should be");
    server.set_reply("POST", GET_NEW_TASK_PATH, new_file());
    run();
    EXPECT_EQ(shown()["status"], "Error");
    EXPECT_EQ(shown()["workerLog"], os_error_text(ENOTDIR));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vornu
