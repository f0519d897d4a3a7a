/*
 * Checks how worker messages and the kill and cancel calls record a stop request in a worker's
 * shared runtime state. A fixture registers one worker "w" held through a WorkerGate. Each test
 * drives send_worker_message, cancel_worker_item, kill_worker or deliver_kill_request against a
 * registry. It then reads the locked state's killRequest and status and compares the captured log
 * lines. The cases cover which message shapes store a request, that a later Kill replaces a
 * Cancel, and that unknown, ended or poisoned workers keep no request.
 */
#include "node/workers/state/worker_stop_requests.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/held_workers.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using test::held_worker_entry;
using test::LogCapture;
using test::WorkerGate;

class StopRequests : public ::testing::Test {
  protected:
    // Every fixture test starts with "w" held by the gate, so the kill and cancel calls find it
    // still running.
    StopRequests() { insert_worker_entry(registry, "w", held_worker_entry(gate, "w")); }

    // Returns a copy taken under the lock; the guard ends with the full expression, so assertions
    // run without holding it.
    WorkerRuntimeState state_of(const std::string& id) { return *registry.at(id).state->lock(); }

    WorkerGate gate;
    WorkerRegistry registry;
    LogCapture log;
};

// Each case gets its own gate, registry and capture, so a request stored by one case cannot show
// up in the next. Rules pinned: "exitThread" alone or with a number stores a Cancel with an empty
// cause, while a string second element becomes the cause. "suicide" stores a Kill with cause
// "killWorker" and status "Killing", even over an earlier cancel. An empty array, a non-string
// first element or an unknown name returns false, stores nothing and warns with the name text,
// which is empty when there is no string name.
TEST_F(StopRequests, MessagesStoreTheirRequestOrWarn) {
    struct Case {
        const char* name;
        std::vector<Json> messages;  // sent in order to "w"
        bool result;                 // of the last one
        std::optional<KillRequest> request;
        std::string status;
        std::vector<std::string> lines;
    };
    // The empty optional, for cases that must leave killRequest unset.
    const std::optional<KillRequest> none;
    const Case cases[] = {
        {"exitThread alone",
         {Json::array({"exitThread"})},
         true,
         KillRequest{"", WorkerKillKind::Cancel},
         "Cancelling",
         {}},
        {"exitThread with a number",
         {Json::array({"exitThread", 5})},
         true,
         KillRequest{"", WorkerKillKind::Cancel},
         "Cancelling",
         {}},
        {"exitThread with a cause",
         {Json::array({"exitThread", "user"})},
         true,
         KillRequest{"user", WorkerKillKind::Cancel},
         "Cancelling",
         {}},
        {"suicide replaces a cancel",
         {Json::array({"exitThread", "user"}), Json::array({"suicide"})},
         true,
         KillRequest{"killWorker", WorkerKillKind::Kill},
         "Killing",
         {}},
        {"an empty message",
         {Json::array()},
         false,
         none,
         "",
         {"WARN Unsupported worker message for w: "}},
        {"a number first",
         {Json::array({42})},
         false,
         none,
         "",
         {"WARN Unsupported worker message for w: "}},
        {"another name",
         {Json::array({"other"})},
         false,
         none,
         "",
         {"WARN Unsupported worker message for w: other"}},
    };
    for (const auto& c : cases) {
        WorkerGate gate_of_case;
        WorkerRegistry workers;
        insert_worker_entry(workers, "w", held_worker_entry(gate_of_case, "w"));
        LogCapture capture;
        // Only the result of the last message is compared; earlier ones only build up state.
        bool result = false;
        for (const auto& message : c.messages)
            result = send_worker_message(workers, "w", message, capture.logger());
        EXPECT_EQ(result, c.result) << c.name;
        const WorkerRuntimeState state = *workers.at("w").state->lock();
        EXPECT_EQ(state.killRequest, c.request) << c.name;
        EXPECT_EQ(state.status, c.status) << c.name;
        EXPECT_EQ(capture.lines(), c.lines) << c.name;
    }
}

// A cancel stores the given cause, and a later kill overwrites it with a Kill. Unknown ids and
// ended workers return false. None of these paths writes a log line.
TEST_F(StopRequests, KillAndCancelReachOnlyRunningWorkersAndSayNothingOtherwise) {
    EXPECT_TRUE(cancel_worker_item(registry, "w", "automatic", log.logger()));
    EXPECT_EQ(state_of("w").killRequest, (KillRequest{"automatic", WorkerKillKind::Cancel}));
    EXPECT_TRUE(kill_worker(registry, "w", log.logger()));
    EXPECT_EQ(state_of("w").killRequest, (KillRequest{"killWorker", WorkerKillKind::Kill}));

    EXPECT_FALSE(kill_worker(registry, "unknown", log.logger()));
    EXPECT_FALSE(cancel_worker_item(registry, "unknown", "user", log.logger()));
    // The ended entry gets an empty callback; kill_worker must return false and leave its
    // killRequest unset.
    insert_worker_entry(registry, "ended", test::ended_worker_entry("ended", [] {}));
    EXPECT_FALSE(kill_worker(registry, "ended", log.logger()));
    EXPECT_EQ(state_of("ended").killRequest, std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StopRequests, DeliveryToAMissingOrPoisonedWorkerStoresNothing) {
    // For an unknown id the delivery returns false and warns with the kind's name and the id.
    EXPECT_FALSE(deliver_kill_request(registry, "gone", WorkerKillKind::Kill, "killWorker",
                                      "Killing", log.logger()));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN Node received Kill for missing worker gone"});

    // A reference to the same shared handle, so the state is locked again after the failure below.
    const auto& handle = registry.at("w").state;
    // Throwing while the guard is held unwinds through the guard's destructor; the test treats the
    // state's lock as poisoned from then on.
    try {
        auto guard = handle->lock();
        throw std::runtime_error("failed while holding the worker state");
    } catch (const std::runtime_error&) {
    }
    // On the poisoned state the cancel returns false instead of storing a request.
    EXPECT_FALSE(cancel_worker_item(registry, "w", "user", log.logger()));
    // Locking again still gives access, so the test can see that neither killRequest nor status
    // was written.
    auto guard = handle->lock();
    EXPECT_EQ(guard->killRequest, std::nullopt);
    EXPECT_EQ(guard->status, "");
}

}  // namespace
}  // namespace vornu
