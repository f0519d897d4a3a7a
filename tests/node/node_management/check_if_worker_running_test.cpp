/*
 * Exercises the worker scheduler, the running check and the bypass filter through a fixture whose
 * hooks stand in for launching, settings reads and sleeping. Each scheduling pass reads the run
 * state's per-type limits and queue lengths. It then either launches transcodecpu workers through
 * the launch hook or sets existing workers' idle flags. The tests compare the recorded launches,
 * reads, pauses and idle flags. Because the launch hook registers a held worker, later passes in
 * the same test see that worker in the registry. Other tests cover two overlapping passes, the
 * tray status line printed to stdout, and filtering a JSON worker list.
 */
#include "node/node_management/check_if_worker_running.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/held_workers.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::HeldWorker;

// A worker placed in the registry before a pass: its id and the held fields the scheduler reads,
// such as type, percentage, idle and bypassWorkerLimits.
struct Existing {
    std::string id;
    HeldWorker shown;
};

// A run state ready for work, with launches, settings reads and pauses
// recorded; a launch registers a held worker of the type.
class Scheduler : public ::testing::Test {
  protected:
    Scheduler() {
        NodeConfig config;
        // The cases' expected launch pause of 2000 ms rests on this value.
        config.pollInterval = 1500;
        run_state = share_run_state(new_node_run_state(config, RuntimePaths{}));
        {
            auto state = lock_run_state(run_state);
            // Both flags are set so a pass may act at all; the table cases override plugins_synced
            // per case.
            state->registered = true;
            state->plugins_synced = true;
        }
        hooks.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); };
        hooks.read_settings = [this](const ServerConnection&, const Logger&) {
            ++settings_reads;
            return WorkerLaunchSettings{};
        };
        hooks.launch = [this](NodeRunState& locked, const std::string& type,
                              const WorkerLaunchRequest& request, const WorkerLaunchContext&,
                              const WorkerLaunchSettings&) -> Status {
            // Scheduler launches must be plain requests, with no priority file and no limit
            // bypass.
            EXPECT_FALSE(request.priorityFileId.has_value());
            EXPECT_FALSE(request.bypassWorkerLimits);
            // The id is taken before the push, so the first launch is "new-0" and the second
            // "new-1", as the cases' idle flags expect.
            const std::string id = "new-" + std::to_string(launched.size());
            launched.push_back(type);
            // Registering the worker lets the next pass count it against the limit; this is why
            // limit 2 with queue 5 over three passes yields only two launches.
            insert_worker_entry(locked.workers, id,
                                test::held_worker_entry(gate, id, {.type = type}));
            return {};
        };
    }
    // Entries are inserted in the given order, which fixes the registry order that ties between
    // equal percentages depend on.
    void add(const std::vector<Existing>& workers) {
        auto state = lock_run_state(run_state);
        for (const auto& w : workers)
            insert_worker_entry(state->workers, w.id, test::held_worker_entry(gate, w.id, w.shown));
    }
    void pass() {
        schedule_workers(run_state, ServerConnection{}, NodeConfig{}, log.logger(), hooks);
    }
    // Each worker's idle flag, in registry order.
    std::vector<std::pair<std::string, bool>> idle_flags() {
        std::vector<std::pair<std::string, bool>> flags;
        auto state = lock_run_state(run_state);
        for (const auto& [id, entry] : state->workers)
            flags.emplace_back(id, entry.state->lock()->idle);
        return flags;
    }

    test::WorkerGate gate;
    test::LogCapture log;
    RunStateHandle run_state;
    SchedulerHooks hooks;
    std::vector<std::string> launched;
    std::vector<int64_t> pauses;
    int settings_reads = 0;
};

TEST_F(Scheduler, PassesLaunchWithinTheLimitAndMarkTheSurplusIdle) {
    using Flags = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* name;
        int64_t limit;
        int64_t queue;
        std::vector<Existing> workers;
        bool synced;
        int passes;
        std::vector<std::string> launched;
        int settingsReads;
        Flags idle;  // after the passes
    };
    // Already idle and at 90 %: if it were counted, it would fill a limit of 1 and block the
    // launch that its case expects.
    const HeldWorker idle_bypass{.percentage = 90, .bypassWorkerLimits = true, .idle = true};
    // In the limit 1 cases, the higher percentage goes idle and an idle lower one is woken: a 30 /
    // b 80 leaves only b idle. With a 50, b 10, c 50, b stays busy and both 50s go idle. With
    // plugins not synced, nothing changes. A healthcheckcpu worker does not count toward
    // transcodecpu.
    const Case cases[] = {
        {"limit 2 and queue 5 over three passes",
         2,
         5,
         {},
         true,
         3,
         {"transcodecpu", "transcodecpu"},
         2,
         Flags{{"new-0", false}, {"new-1", false}}},
        {"limit 3 and queue 0", 3, 0, {}, true, 1, {}, 0, Flags{}},
        {"limit 1: the worker at 80 % goes idle",
         1,
         5,
         {{"a", {.percentage = 30, .idle = true}}, {"b", {.percentage = 80}}},
         true,
         1,
         {},
         0,
         Flags{{"a", false}, {"b", true}}},
        {"limit 1: equal percentages keep registry order",
         1,
         5,
         {{"a", {.percentage = 50}}, {"b", {.percentage = 10}}, {"c", {.percentage = 50}}},
         true,
         1,
         {},
         0,
         Flags{{"a", true}, {"b", false}, {"c", true}}},
        {"limit 0: all idle",
         0,
         5,
         {{"a", {.percentage = 20}}, {"b", {.percentage = -1}}},
         true,
         1,
         {},
         0,
         Flags{{"a", true}, {"b", true}}},
        {"a bypassing worker is neither counted nor touched",
         1,
         1,
         {{"by", idle_bypass}},
         true,
         1,
         {"transcodecpu"},
         1,
         Flags{{"by", true}, {"new-0", false}}},
        {"plugins not synced",
         1,
         5,
         {{"a", {.idle = true}}, {"b", {.idle = false}}, {"c", {.idle = false}}},
         false,
         1,
         {},
         0,
         Flags{{"a", true}, {"b", false}, {"c", false}}},
        {"other types are not this type's",
         1,
         5,
         {{"h", {.type = "healthcheckcpu", .idle = true}}},
         true,
         1,
         {"transcodecpu"},
         1,
         Flags{{"h", true}, {"new-0", false}}},
    };
    // One fixture serves every case, so recorders, workers and counts are reset first.
    for (const auto& c : cases) {
        launched.clear();
        pauses.clear();
        settings_reads = 0;
        {
            auto state = lock_run_state(run_state);
            state->workers.clear();
            state->plugins_synced = c.synced;
            // Zeroing every type leaves transcodecpu as the only type with a limit or a queue.
            state->worker_limits = WorkerTypeCounts{};
            state->queue_lengths = WorkerTypeCounts{};
            state->worker_limits.transcodecpu = c.limit;
            state->queue_lengths.transcodecpu = c.queue;
        }
        add(c.workers);
        for (int i = 0; i < c.passes; ++i)
            pass();
        EXPECT_EQ(launched, c.launched) << c.name;
        // In these cases settings are read once per launch and never on a pass that launches
        // nothing.
        EXPECT_EQ(settings_reads, c.settingsReads) << c.name;
        // Each launch is followed by the launch pause, pollInterval + 500 ms.
        EXPECT_EQ(pauses, std::vector<int64_t>(c.launched.size(), 2000)) << c.name;
        EXPECT_EQ(idle_flags(), c.idle) << c.name;
        // Scheduling leaves the queue length unchanged, even after launches.
        EXPECT_EQ(lock_run_state(run_state)->queue_lengths.transcodecpu, c.queue) << c.name;
    }
}

// With limit 0 a counted worker would go idle, but the bypassing one keeps the statusTs of 1
// stamped here, so the pass wrote nothing to its state.
TEST_F(Scheduler, ABypassingWorkersStateIsNeverWritten) {
    add({{"by", {.percentage = 90, .bypassWorkerLimits = true}}});
    const uint64_t before = [&] {
        auto state = lock_run_state(run_state);
        auto worker = state->workers.at("by").state->lock();
        worker->statusTs = 1;
        return worker->statusTs;
    }();
    lock_run_state(run_state)->worker_limits.transcodecpu = 0;
    pass();
    auto state = lock_run_state(run_state);
    EXPECT_EQ(state->workers.at("by").state->lock()->statusTs, before);
}

// The first pass blocks inside its settings read; a second pass started meanwhile must return
// without reading settings or launching.
TEST_F(Scheduler, APassWhileAnotherRunsReturnsAtOnce) {
    {
        auto state = lock_run_state(run_state);
        state->worker_limits.transcodecpu = 1;
        state->queue_lengths.transcodecpu = 1;
    }
    std::promise<void> reading;
    std::promise<void> release;
    auto released = release.get_future().share();
    hooks.read_settings = [&](const ServerConnection&, const Logger&) {
        ++settings_reads;
        reading.set_value();
        released.wait();
        return WorkerLaunchSettings{};
    };
    std::thread first([&] { pass(); });
    // Blocks until the first pass is inside read_settings, so the second pass surely overlaps it.
    reading.get_future().wait();
    pass();  // must not wait for the first
    // A count of 1 shows the second pass never reached the settings read.
    EXPECT_EQ(settings_reads, 1);
    EXPECT_TRUE(launched.empty());
    release.set_value();
    first.join();
    // The first pass finishes its launch only after it is released.
    EXPECT_EQ(launched, std::vector<std::string>{"transcodecpu"});
}

// With executedByTray set to "true", one JSON line is printed: isModuleProcessing reflects whether
// any worker is registered, and isConnectedToServer reflects the registered flag. "TRUE" prints
// nothing, so the match is case-sensitive.
TEST_F(Scheduler, TheRunningCheckTellsTheTrayOnlyWhenItStartedTheNode) {
    // The guard restores the environment when the test ends.
    test::EnvGuard env;
    auto tray_line = [&] {
        testing::internal::CaptureStdout();
        check_if_worker_running(run_state, log.logger());
        return testing::internal::GetCapturedStdout();
    };
    env.set("executedByTray", "true");
    EXPECT_EQ(tray_line(), "{\"isModuleProcessing\":false,\"isConnectedToServer\":true}\n");
    add({{"a", {}}});
    lock_run_state(run_state)->registered = false;
    EXPECT_EQ(tray_line(), "{\"isModuleProcessing\":true,\"isConnectedToServer\":false}\n");
    env.set("executedByTray", "TRUE");
    EXPECT_EQ(tray_line(), "");
}

// Only entries whose bypassWorkerLimits is the JSON boolean true are removed; false, missing and
// the string "true" stay, and the order is kept.
TEST(DropLimitBypassingWorkers, KeepsTheOthersInOrder) {
    Json list = Json::parse(
        R"([{"_id":"a","bypassWorkerLimits":true},{"_id":"b","bypassWorkerLimits":false},)"
        R"({"_id":"c"},{"_id":"d","bypassWorkerLimits":"true"},{"_id":"e","bypassWorkerLimits":true}])");
    drop_limit_bypassing_workers(list);
    EXPECT_EQ(list, Json::parse(R"([{"_id":"b","bypassWorkerLimits":false},{"_id":"c"},)"
                                R"({"_id":"d","bypassWorkerLimits":"true"}])"));
}

}  // namespace
}  // namespace vornu
