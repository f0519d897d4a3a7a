/*
 * Tests how worker launch settings are parsed from the global settings document and how
 * `launch_worker` registers workers. The stall interval accepts JSON numbers and strings of plain
 * decimal digits; anything else, or an absent key, gives 300. The three flags are on only for JSON
 * `true`. The `Launch` fixture replaces `start_thread`, so worker bodies are recorded and never
 * run while each thread waits on a gate.
 */
#include "node/node_management/launch_worker_module.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/env.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/held_workers.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

TEST(WorkerLaunchSettings, TheStallIntervalReadsWholeNumbersAndPlainDecimalTexts) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Strings must be digits with an optional leading "+" that fit in 64 bits:
    // "18446744073709551616" is one over the maximum and gives 300, as do "-5", "60s" and " 60".
    // Numbers are truncated, with negatives giving 0 and values too large, such as 1e30, giving
    // the maximum; 12.9 gives 12.
    const std::pair<const char*, uint64_t> cases[] = {
        {R"("+60")", 60},  {R"("60")", 60},   {R"("18446744073709551615")", max},
        {R"("60s")", 300}, {R"("-5")", 300},  {R"("")", 300},
        {R"("+")", 300},   {R"(" 60")", 300}, {R"("18446744073709551616")", 300},
        {"42", 42},        {"-5", 0},         {"12.9", 12},
        {"-0.5", 0},       {"0", 0},          {"18446744073709551615", max},
        {"1e30", max},     {"true", 300},     {"[]", 300},
        {"{}", 300},       {"null", 300},
    };
    for (const auto& [value, seconds] : cases) {
        const Json document =
            Json::parse(std::string(R"({"workerStallDetectorInterval":)") + value + "}");
        EXPECT_EQ(worker_launch_settings_from_json(document).workerStallDetectorInterval, seconds)
            << value;
    }
    EXPECT_EQ(worker_launch_settings_from_json(Json::object()).workerStallDetectorInterval, 300u);
}

TEST(WorkerLaunchSettings, FlagsAreOnOnlyForJsonTrueAndAnythingButAnObjectGivesTheDefaults) {
    // Each of these non-true values leaves all three flags at their defaults, including the string
    // "true" and the number 1.
    for (const char* value : {"false", R"("true")", "1", "null", "{}"}) {
        const Json document = Json::parse(std::string(R"({"verboseLogs":)") + value +
                                          R"(,"logWorkerVerdictTranscodeNotRequired":)" + value +
                                          R"(,"workerStallDetector":)" + value + "}");
        EXPECT_EQ(worker_launch_settings_from_json(document), WorkerLaunchSettings{}) << value;
    }
    const WorkerLaunchSettings on = worker_launch_settings_from_json(Json::parse(
        R"({"verboseLogs":true,"logWorkerVerdictTranscodeNotRequired":true,"workerStallDetector":true})"));
    EXPECT_TRUE(on.verboseLogs);
    EXPECT_TRUE(on.logWorkerVerdictTranscodeNotRequired);
    EXPECT_TRUE(on.workerStallDetector);
    // A document that is not an object yields the default settings.
    for (const Json& other : {Json::array({1}), Json("text"), Json(nullptr), Json(3)})
        EXPECT_EQ(worker_launch_settings_from_json(other), WorkerLaunchSettings{}) << other;
}

TEST(WorkerLaunchSettings, ReadFromTheGlobalSettingsDocument) {
    test::FakeServerSession server;
    // The first read gets a real settings object. The second gets a body that is not a document
    // and must fall back to the defaults without logging anything.
    server.queue_replies(
        "POST", "/api/v2/cruddb",
        {Json{{"status", 200},
              {"body", {{"workerStallDetectorInterval", 5}, {"workerStallDetector", true}}}},
         Json{{"status", 200}, {"body", "not a document"}}});
    auto connection = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(connection.ok());
    test::LogCapture log;

    const WorkerLaunchSettings read = read_worker_launch_settings(*connection, log.logger());
    EXPECT_EQ(read.workerStallDetectorInterval, 5u);
    EXPECT_TRUE(read.workerStallDetector);
    EXPECT_EQ(read_worker_launch_settings(*connection, log.logger()), WorkerLaunchSettings{});

    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v2/cruddb");
    // The settings are fetched with a getById on the global settings collection, with an empty
    // "obj".
    EXPECT_EQ(requests[0]["body"],
              R"({"data":{"collection":"SettingsGlobalJSONDB","mode":"getById",)"
              R"("docID":"globalsettings","obj":{}}})");
    EXPECT_TRUE(log.lines().empty());
}

// Launches into a run state of its own; the worker threads are held open
// instead of running the worker loop.
class Launch : public ::testing::Test {
  protected:
    Launch() {
        context.logger = log.logger();
        // The real worker body is kept in `bodies` and never run, which lets the test count
        // launches.
        context.start_thread = [this](std::function<void()> body) {
            bodies.push_back(std::move(body));
            return spawn_thread("", gate.wait_body());
        };
    }
    Status launch(const WorkerLaunchRequest& request = {},
                  const WorkerLaunchSettings& settings = {},
                  const std::string& type = "transcodecpu") {
        return launch_worker(state, type, request, context, settings);
    }
    // Serialises a worker's state under its lock, as it would be shown to the server.
    Json shown(const std::string& id) {
        return worker_state_to_json(*state.workers.at(id).state->lock());
    }

    // The guard is needed because a launch writes `verboseLogs` into the environment, which is
    // checked below.
    test::EnvGuard env;
    test::WorkerGate gate;
    test::LogCapture log;
    NodeRunState state;
    WorkerLaunchContext context;
    std::vector<std::function<void()>> bodies;
};

TEST_F(Launch, EachLaunchRegistersAWorkerUnderAFreshIdAndSetsTheStallFieldsAndVerboseLogs) {
    WorkerLaunchSettings verbose;
    verbose.verboseLogs = true;
    verbose.workerStallDetector = true;
    verbose.workerStallDetectorInterval = 7;
    verbose.logWorkerVerdictTranscodeNotRequired = true;
    // The stall fields go into the run state and `verboseLogs` into the environment. The verbose
    // launch also logs two lines tagged "verbose:".
    ASSERT_TRUE(launch({}, verbose).ok());
    EXPECT_EQ(state.stall_check_interval_s, 7u);
    EXPECT_TRUE(state.stall_detector_enabled);
    EXPECT_EQ(env_raw("verboseLogs"), "true");
    ASSERT_EQ(state.workers.size(), 1u);
    const std::string first = state.workers.begin()->first;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO verbose:Launching worker",
                                        "INFO verbose:Worker " + first + " launched"}));
    {
        auto worker = state.workers.at(first).state->lock();
        EXPECT_TRUE(worker->verboseLogs);
        EXPECT_TRUE(worker->logWorkerVerdictTranscodeNotRequired);
        EXPECT_EQ(worker->workerType, "transcodecpu");
        EXPECT_EQ(worker->status, "");
    }

    // A second launch with default settings overwrites the node-wide fields: the interval returns
    // to 300, the detector turns off and the environment shows "false".
    ASSERT_TRUE(launch({}, WorkerLaunchSettings{}, "healthcheckgpu").ok());
    EXPECT_EQ(state.stall_check_interval_s, 300u);
    EXPECT_FALSE(state.stall_detector_enabled);
    EXPECT_EQ(env_raw("verboseLogs"), "false");
    EXPECT_EQ(log.lines().size(), 2u);  // nothing more without verboseLogs

    ASSERT_EQ(state.workers.size(), 2u);
    EXPECT_EQ(bodies.size(), 2u);
    // Every worker id is 1 to 10 characters long, contains a "-", and matches the "_id" in the
    // worker's serialised state.
    for (const auto& [id, entry] : state.workers) {
        EXPECT_GE(id.size(), 1u);
        EXPECT_LE(id.size(), 10u);
        EXPECT_NE(id.find('-'), std::string::npos) << id;
        EXPECT_EQ(shown(id)["_id"], id);
    }
}

TEST_F(Launch, OnlyAWorkerForAPriorityFileBypassesTheLimits) {
    struct Case {
        std::optional<std::string> priorityFileId;
        bool bypassRequested;
        bool bypass;
    };
    // The bypass is granted only when a non-empty priority file id comes with the request for it.
    // An absent id is stored as the empty string.
    const Case cases[] = {
        {"file-1", true, true},
        {"file-1", false, false},
        {std::nullopt, true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        // A fresh run state for each case, so `workers.begin()` is that case's only worker.
        NodeRunState own;
        ASSERT_TRUE(
            launch_worker(own, "transcodecpu", {c.priorityFileId, c.bypassRequested}, context, {})
                .ok());
        const auto worker = *own.workers.begin()->second.state->lock();
        EXPECT_EQ(worker.bypassWorkerLimits, c.bypass) << c.priorityFileId.value_or("none");
        EXPECT_EQ(worker.priorityFileId, c.priorityFileId.value_or(""));
    }
}

TEST_F(Launch, AWorkerThreadThatCannotStartLeavesNoEntry) {
    // A failure to start the thread must return an error, leave no worker entry and log the
    // returned error text once as an ERROR.
    context.start_thread = [](std::function<void()>) -> Result<ThreadHandle> {
        return make_error("Resource temporarily unavailable");
    };
    const Status launched = launch();
    ASSERT_FALSE(launched.ok());
    EXPECT_TRUE(state.workers.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "ERROR " + launched.error());
    EXPECT_NE(launched.error().find("Resource temporarily unavailable"), std::string::npos);
}

}  // namespace
}  // namespace vornu
