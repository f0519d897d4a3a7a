/*
 * Checks the worker registry, which maps worker ids to entries that hold a state handle and a
 * thread. Snapshots give an object keyed by id in byte order. Lists give an array filtered by
 * exact type, or every entry for "all". Both drop entries whose thread has ended, and a thread
 * that threw is reported once through the panic hook. Entries with a poisoned state are hidden
 * from both views but stay registered. running_job_ids collects text job ids that are not empty.
 * Entries made with held_worker_entry keep their thread running until gate.open() is called.
 */
#include "node/workers/state/worker_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/panic_hook.h"
#include "tests/support/held_workers.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using test::held_worker_entry;
using test::HeldWorker;
using test::LogCapture;
using test::WorkerGate;

// Keeps the object's own key order, so tests can check ordering.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (const auto& status : list)
        ids.push_back(status["_id"]);
    return ids;
}

// Unwinding through an exception while the guard is held leaves the state poisoned.
void poison(const WorkerStateHandle& handle) {
    try {
        auto guard = handle->lock();
        throw std::runtime_error("failed while holding the worker state");
    } catch (const std::runtime_error&) {
    }
}

class Registry : public ::testing::Test {
  protected:
    // The entry's thread waits on the shared gate, so it counts as running until the gate opens.
    void add(const std::string& id, const HeldWorker& shown = {}) {
        insert_worker_entry(registry, id, held_worker_entry(gate, id, shown));
    }

    WorkerGate gate;
    WorkerRegistry registry;
    LogCapture log;
};

TEST_F(Registry, SnapshotsListTheWorkersInByteOrderOfTheirIds) {
    // The ids cover upper case, a hyphen and a multi-byte id. By byte value, "B" sorts before
    // lowercase, "a-b" before "ab" because '-' is below 'b', and the id with the high leading byte
    // comes last.
    for (const char* id : {"b", "ab", "a-b", "a", "B", "\xC3\xA9-x"})
        add(id);
    const Json snapshot = snapshot_workers_json(registry, log.logger());
    EXPECT_EQ(keys_of(snapshot),
              (std::vector<std::string>{"B", "a", "a-b", "ab", "b", "\xC3\xA9-x"}));
    // Each snapshot value is the same JSON as the worker's state.
    EXPECT_EQ(snapshot["a-b"], worker_state_to_json(*registry.at("a-b").state->lock()));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, ListsFilterByTheExactWorkerType) {
    add("a", {.type = "transcodecpu"});
    add("b", {.type = "healthcheckgpu"});
    add("c", {.type = "transcodecpu"});
    struct Case {
        std::string filter;
        std::vector<std::string> ids;
    };
    // Matching is exact: "ALL" and the prefix "transcode" match nothing.
    const Case cases[] = {
        {"all", {"a", "b", "c"}},  {"transcodecpu", {"a", "c"}},
        {"healthcheckgpu", {"b"}}, {"ALL", {}},
        {"transcode", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(list_workers_json(registry, c.filter, log.logger())), c.ids) << c.filter;
}

TEST_F(Registry, AnEndedWorkerLeavesAtTheNextSnapshotAndAFailedOneIsReportedOnce) {
    // Routes thread failures to the captured log, so the failed worker shows as an ERROR line.
    install_logging_panic_hook(log.logger());
    add("running");
    insert_worker_entry(registry, "done", test::ended_worker_entry("done", [] {}));
    insert_worker_entry(registry, "failed", test::ended_worker_entry("failed", [] {
                            throw std::runtime_error("worker body broke");
                        }));
    EXPECT_EQ(registry.size(), 3u);

    // The first snapshot prunes both ended entries. Calling it again does not report the failure a
    // second time.
    EXPECT_EQ(keys_of(snapshot_workers_json(registry, log.logger())),
              std::vector<std::string>{"running"});
    EXPECT_EQ(registry.size(), 1u);
    (void)snapshot_workers_json(registry, log.logger());
    EXPECT_EQ(log.count("ERROR Worker failed panicked"), 1u);
    EXPECT_EQ(log.count("ERROR Worker done panicked"), 0u);

    // Still running, whatever its state says: it stays listed until its thread ends.
    registry.at("running").state->lock()->idle = true;
    EXPECT_EQ(list_workers_json(registry, "all", log.logger()).size(), 1u);
    // Opening the gate lets the thread finish, so the next list prunes it and empties the
    // registry.
    gate.open();
    ASSERT_TRUE(test::wait_until_finished(registry.at("running").thread));
    EXPECT_EQ(list_workers_json(registry, "all", log.logger()), Json::array());
    EXPECT_TRUE(registry.empty());
}

TEST_F(Registry, AWorkerWithAPoisonedStateIsLeftOutOfSnapshotsButStaysRegistered) {
    add("a");
    add("b");
    // The poisoned "a" is missing from both views, yet the registry still holds two entries.
    poison(registry.at("a").state);
    EXPECT_EQ(keys_of(snapshot_workers_json(registry, log.logger())),
              std::vector<std::string>{"b"});
    EXPECT_EQ(ids_of(list_workers_json(registry, "all", log.logger())),
              std::vector<std::string>{"b"});
    EXPECT_EQ(registry.size(), 2u);
}

// The cache cleaner protects these jobs: only real ids of readable states.
TEST_F(Registry, RunningJobIdsAreTheWorkersTextJobIds) {
    // Only a and e qualify: b is empty, c is a number, d is not an object, and f's state is
    // poisoned.
    const std::pair<const char*, Json> jobs[] = {
        {"a", Json{{"jobId", "job-a"}}}, {"b", Json{{"jobId", ""}}},
        {"c", Json{{"jobId", 7}}},       {"d", Json::array()},
        {"e", Json{{"jobId", "job-e"}}}, {"f", Json{{"jobId", "job-f"}}},
    };
    for (const auto& [id, job] : jobs) {
        add(id);
        registry.at(id).state->lock()->job = job;
    }
    poison(registry.at("f").state);
    EXPECT_EQ(running_job_ids(registry), (std::vector<std::string>{"job-a", "job-e"}));
}

TEST_F(Registry, AnEntryUnderTheSameIdReplacesTheOldOneWhoseThreadRunsOn) {
    add("a", {.percentage = 10});
    add("a", {.percentage = 20});  // must not wait for the first thread
    ASSERT_EQ(registry.size(), 1u);
    // The snapshot shows the second entry's percentage.
    EXPECT_EQ(snapshot_workers_json(registry, log.logger())["a"]["percentage"], 20.0);
}

}  // namespace
}  // namespace vornu
