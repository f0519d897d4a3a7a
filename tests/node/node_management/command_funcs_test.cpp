/*
 * Checks the command actions the node runs on its command thread: plugin-sync readiness, the
 * restart sequence, queue-drain polling, automation launch gating, and the thread that runs a list
 * of actions. Most tests swap CommandActionServices members for recorders built by
 * recording_services, so the order of calls can be compared as strings. A few tests use the
 * default services against a fake server, including a forked death test for a restart in a
 * container. State lives in the shared run state behind lock_run_state. Tests set registered,
 * connection_generation and plugins_synced there to choose which case an action sees.
 */
#include "node/node_management/command_funcs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

class CommandActionsTest : public ::testing::Test {
  protected:
    // The socket stays default-constructed and unconnected, so every reply an action tries is
    // logged as a warning instead of being sent.
    void SetUp() override {
        run_state = share_run_state(new_node_run_state(NodeConfig{}, RuntimePaths{}));
        context = new_node_context(ServerConnection{}, NodeConfig{}, RuntimePaths{}, log.logger(),
                                   run_state, SeededWorkerLimits{}, false);
    }
    // Registers the node under `generation`.
    void register_as(uint64_t generation) {
        auto state = lock_run_state(run_state);
        state->registered = true;
        state->connection_generation = generation;
        state->plugins_synced = false;
    }
    bool synced() { return lock_run_state(run_state)->plugins_synced; }

    test::LogCapture log;
    RunStateHandle run_state;
    NodeContext context;
    SocketHandle socket;
};

TEST_F(CommandActionsTest, SyncOfTheCurrentConnectionMarksTheNodeReady) {
    register_as(3);
    int syncs = 0;
    CommandActionServices services;
    services.sync_plugins = [&](const NodeContext&, const Logger&) { ++syncs; };
    // The action's generation 3 equals the registered generation 3, so the finished sync sets
    // plugins_synced.
    run_command_action(SyncPluginsAction{3}, run_state, log.logger(), context, socket, services);
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(synced());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Node plugin sync command received"}));
}

TEST_F(CommandActionsTest, SyncThatOutlivesItsConnectionLeavesTheNodeUnready) {
    struct Case {
        const char* name;
        bool registered;
        uint64_t current;
    };
    // The sync is tagged with generation 3. It is stale either because the current generation is
    // 4, or because the node is no longer registered.
    const Case cases[] = {{"newer connection", true, 4}, {"unregistered", false, 3}};
    for (const auto& c : cases) {
        // A fresh capture per case keeps each case's count at exactly one line. The run state
        // itself is shared between cases.
        test::LogCapture capture;
        register_as(c.current);
        lock_run_state(run_state)->registered = c.registered;
        CommandActionServices services;
        services.sync_plugins = [](const NodeContext&, const Logger&) {};
        run_command_action(SyncPluginsAction{3}, run_state, capture.logger(), context, socket,
                           services);
        EXPECT_FALSE(synced()) << c.name;
        EXPECT_EQ(capture.count("WARN Ignoring stale node plugin sync completion from an older "
                                "connection lifecycle"),
                  1u)
            << c.name;
    }
}

TEST_F(CommandActionsTest, ActionsRunInOrderOnTheirOwnThreadAndAnEmptyListStartsNone) {
    register_as(7);
    std::promise<std::string> thread_name;
    std::atomic<int> calls{0};
    CommandActionServices services;
    services.sync_plugins = [&](const NodeContext&, const Logger&) {
        if (++calls == 2) {
            // The buffer is 16 bytes because Linux limits thread names to 16 bytes, including the
            // terminator.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name.set_value(name);
        }
    };
    // An empty list runs no action, and the total of two calls checked below leaves no room for
    // extra ones.
    spawn_command_action_thread({}, run_state, log.logger(), context, socket, services);
    spawn_command_action_thread({SyncPluginsAction{6}, SyncPluginsAction{7}}, run_state,
                                log.logger(), context, socket, services);
    auto name = thread_name.get_future();
    ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(name.get(), "vornu-node-comm");
    // plugins_synced is set after the sync service returns, so it is polled for instead of read at
    // once.
    EXPECT_TRUE(test::poll_until([&] { return synced(); }));
    EXPECT_EQ(calls.load(), 2);
    // The first action belonged to an older connection; the second made the node ready.
    EXPECT_EQ(log.count("WARN Ignoring stale node plugin sync completion from an older "
                        "connection lifecycle"),
              1u);
}

// Services that record what the actions ask of the world, in order.
struct Recorded {
    // The lock is needed because services may be called from the command thread while the test
    // thread reads the calls.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
    }
};

// Every service appends a label. The scan always fails with "scan failed". Given a run state, the
// settings read also writes launch_pause_ms itself.
CommandActionServices recording_services(Recorded& record, RunStateHandle run_state = nullptr) {
    CommandActionServices services;
    services.sync_plugins = [&record](const NodeContext&, const Logger&) { record.add("sync"); };
    services.wait_for_queue_drain = [&record](const Logger&) { record.add("drain"); };
    services.sleep = [&record](std::chrono::milliseconds pause) {
        record.add("sleep " + std::to_string(pause.count()));
    };
    services.restart = [&record](const NodeContext&, const Logger&) { record.add("restart"); };
    services.scan_file = [&record](const NodeContext&,
                                   const ScanIndividualFileRequest& request) -> Result<Json> {
        record.add("scan " + request.requestID);
        return make_error("scan failed");
    };
    services.read_worker_launch_settings = [&record, run_state](const NodeContext&, const Logger&) {
        record.add("settings");
        // The settings read runs without the run-state lock.
        if (run_state) lock_run_state(run_state)->launch_pause_ms = 1;
        return WorkerLaunchSettings{};
    };
    services.launch_worker = [&record](NodeRunState&, const std::string& type,
                                       const RunAutomationRequest& request,
                                       const WorkerLaunchSettings&, const NodeContext&) -> Status {
        // The ready case below records this label as "launch transcodecpu f bypass".
        record.add("launch " + type + " " + request.priorityFileId +
                   (request.bypassWorkerLimits ? " bypass" : ""));
        return {};
    };
    return services;
}

// Without a connected socket every reply the action tries shows as this line.
const std::string kAutomationReplyTried =
    "WARN Unable to emit node automation response: socket client not connected";

TEST_F(CommandActionsTest, RestartWaitsForTheQueueThenPausesFiveSecondsThenRestarts) {
    Recorded record;
    run_command_action(RestartAction{}, run_state, log.logger(), context, socket,
                       recording_services(record));
    // The restart always waits for the queue to drain, then pauses 5000 ms, then restarts, in that
    // order.
    EXPECT_EQ(record.calls, (std::vector<std::string>{"drain", "sleep 5000", "restart"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Node restart command received"}));
}

// The clock is faked: each pause advances elapsed, so no real time passes. The queue holds 3
// entries until 25 s and reports processing from 12 s.
TEST_F(CommandActionsTest, QueueDrainPollsEvery100msAndReportsEvery10s) {
    // The queue holds entries for 25 s of the test clock, then is idle.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    std::vector<std::chrono::milliseconds> pauses;
    const auto state = [&] {
        RequestQueueState queue;
        if (elapsed < 25s) {
            queue.entries = 3;
            queue.processing = elapsed >= 12s;
        }
        return queue;
    };
    const auto now = [&] { return start + elapsed; };
    wait_for_request_queue_drain(
        log.logger(), state,
        [&](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            elapsed += pause;
        },
        now);
    // 250 pauses of 100 ms reach 25 s, the first check that finds the queue idle. The report at 10
    // s shows processing false (10 < 12), and the report at 20 s shows true.
    EXPECT_EQ(pauses.size(), 250u);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](auto p) { return p == 100ms; }));
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "WARN Queue drain in progress: 3 items remaining, processing: false, elapsed: 10s",
            "WARN Queue drain in progress: 3 items remaining, processing: true, elapsed: 20s",
        }));

    // A queue that is idle, or sending its last entry, decides at once.
    pauses.clear();
    // elapsed is still 25 s, so the first check already sees an idle queue.
    wait_for_request_queue_drain(
        log.logger(), state, [&](std::chrono::milliseconds p) { pauses.push_back(p); }, now);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(CommandActionsTest, AutomationIsLaunchedOnlyWhenReadyOnItsOwnConnection) {
    const std::string received = "INFO Automation received: runId=r";
    const std::string not_ready =
        "WARN Skipping automation before initial plugin sync is complete: runId=r";
    struct Case {
        const char* name;
        RunAutomationRequest request;
        bool synced;
        uint64_t current;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    // The request fields are priority file, run id, bypass flag and generation. A missing run id
    // means no reply is tried. Launching needs the sync done and the request's generation equal to
    // the current one. The ready case reads settings, then launches a transcodecpu worker.
    const Case cases[] = {
        {"no priority file",
         {"", "r", false, 5},
         true,
         5,
         {},
         {"WARN Node automation command missing priorityFileId: runId=r", kAutomationReplyTried}},
        {"no priority file, no run id",
         {"", "", false, 5},
         true,
         5,
         {},
         {"WARN Node automation command missing priorityFileId: runId="}},
        {"before the plugin sync",
         {"f", "r", false, 5},
         false,
         5,
         {},
         {received, not_ready, kAutomationReplyTried}},
        {"older connection",
         {"f", "r", false, 4},
         true,
         5,
         {},
         {received, not_ready, kAutomationReplyTried}},
        {"ready",
         {"f", "r", true, 5},
         true,
         5,
         {"settings", "launch transcodecpu f bypass"},
         {received, kAutomationReplyTried}},
    };
    for (const auto& c : cases) {
        test::LogCapture capture;
        {
            // The lock is scoped so that it is released before the action runs.
            auto state = lock_run_state(run_state);
            state->registered = true;
            state->plugins_synced = c.synced;
            state->connection_generation = c.current;
        }
        Recorded record;
        run_command_action(RunAutomationAction{c.request}, run_state, capture.logger(), context,
                           socket, recording_services(record, run_state));
        EXPECT_EQ(record.calls, c.calls) << c.name;
        EXPECT_EQ(capture.lines(), c.lines) << c.name;
    }
}

TEST_F(CommandActionsTest, AutomationRefusedWhenTheConnectionChangesDuringTheSettingsRead) {
    register_as(5);
    lock_run_state(run_state)->plugins_synced = true;
    Recorded record;
    auto services = recording_services(record);
    services.read_worker_launch_settings = [&](const NodeContext&, const Logger&) {
        record.add("settings");
        // register_as also clears plugins_synced. After the read, both generation 6 and the
        // unsynced state refuse the launch, and the action logs the not-ready line.
        register_as(6);  // a new registration meanwhile
        return WorkerLaunchSettings{};
    };
    run_command_action(RunAutomationAction{{"f", "r", false, 5}}, run_state, log.logger(), context,
                       socket, services);
    EXPECT_EQ(record.calls, (std::vector<std::string>{"settings"}));
    EXPECT_EQ(log.count("WARN Skipping automation before initial plugin sync is complete: runId=r"),
              1u);
}

// With the default services, the launched worker posts to the fake server. The server's
// get-new-task answer "queueCompleted" leaves it with no task, so it ends by itself.
TEST_F(CommandActionsTest, TheAutomationLaunchesAWorkerThatAsksForItsFile) {
    test::FakeServerSession server;
    server.set_reply("POST", "/api/v2/cruddb", Json{{"status", 200}, {"body", Json::object()}});
    server.set_reply("POST", "/api/v2/get-new-task",
                     Json{{"status", 200}, {"body", Json::array({"queueCompleted"})}});
    auto connection = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(connection.ok());
    // The context is rebuilt against the fake server, so the worker's requests reach it.
    context = new_node_context(*connection, NodeConfig{}, RuntimePaths{}, log.logger(), run_state,
                               SeededWorkerLimits{}, false);
    register_as(2);
    lock_run_state(run_state)->plugins_synced = true;
    run_command_action(RunAutomationAction{{"f", "r", true, 2}}, run_state, log.logger(), context,
                       socket, default_command_action_services());
    // Launched: the only line after the first is the reply the unconnected socket cannot send.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Automation received: runId=r",
                                                     kAutomationReplyTried}));

    WorkerStateHandle worker;
    {
        auto state = lock_run_state(run_state);
        ASSERT_EQ(state->workers.size(), 1u);
        // The worker's state handle is copied out under the run-state lock, then read through its
        // own lock.
        worker = state->workers.begin()->second.state;
    }
    const Json shown = worker_state_to_json(*worker->lock());
    EXPECT_EQ(shown["workerType"], "transcodecpu");
    EXPECT_EQ(shown["bypassWorkerLimits"], true);
    const Json requests = server.wait_for_requests(2, 60s);
    ASSERT_EQ(requests.size(), 2u);
    // The recorded body is a JSON string, so it is parsed before its automation field is compared.
    EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>())["data"]["automation"],
              (Json{{"priorityFileId", "f"}}));
    // The worker ends by itself once the server has no task; wait for it.
    EXPECT_TRUE(test::poll_until(
        [&] { return lock_run_state(run_state)->workers.begin()->second.thread.finished(); }, 60s));
    EXPECT_EQ(worker->lock()->status, "No tasks");
}

// The actions run in list order on the command thread. The scan's failure does not stop the sync
// before it or the restart after it.
TEST_F(CommandActionsTest, MixedActionsRunInOrderOnTheCommandThread) {
    register_as(1);
    Recorded record;
    std::promise<void> done;
    auto services = recording_services(record);
    services.restart = [&](const NodeContext&, const Logger&) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        record.add(std::string("restart on ") + name);
        done.set_value();
    };
    auto scan = std::make_shared<ScanIndividualFileRequest>();
    scan->requestID = "q";
    spawn_command_action_thread(
        {SyncPluginsAction{1}, ScanIndividualFileAction{scan}, RestartAction{}}, run_state,
        log.logger(), context, socket, services);
    // The restart is the last action, so its promise marks the end of the list.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(record.calls, (std::vector<std::string>{"sync", "scan q", "drain", "sleep 5000",
                                                      "restart on vornu-node-comm"}));
}

// The real restart in a container, in a forked child: a job report part is
// held by a stalled server, so the restart waits for the queue to drain, then
// 5 s, then logs its line, 1 s, and exits 0.
TEST_F(CommandActionsTest, SlowRestartInAContainerExitsZeroAfterTheQueueDrains) {
    test::EnvGuard env;
    env.set("inContainer", "true");
    test::FakeServerSession server;
    server.set_reply("POST", "/api/v2/job-report", Json{{"status", 200}, {"body", "{}"}});
    server.stall();
    auto connection = parse_server_url(server.base_url(), "k");
    ASSERT_TRUE(connection.ok());
    RuntimePaths production;
    production.isProduction = true;
    // Production paths together with inContainer=true are the setup under which this test expects
    // the Docker line and exit code 0.
    context.paths = production;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            (void)enqueue_server_request(*connection, "/api/v2/job-report", Json{{"part", 1}});
            std::thread([&] {
                std::this_thread::sleep_for(1s);
                server.recover();
            }).detach();
            run_command_action(RestartAction{}, run_state, log.logger(), context, socket,
                               default_command_action_services());
            std::_Exit(3);  // a restart that returned
        },
        ::testing::ExitedWithCode(0), "");
    // The total is at least 7 s: about 1 s of stall, the 5 s pause, then 1 s before the exit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
    // These lines were written in the forked child and are read here by the parent after the child
    // has ended.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Node restart command received",
                               "INFO Restarting in Docker, process will exit and service will "
                               "restart"}));
    const Json requests = server.requests();
    // The job report is the only request, so the restart itself sends nothing to the server.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("path"), "/api/v2/job-report");
}

}  // namespace
}  // namespace vornu
