/*
 * Checks the worker runtime state. new_worker_runtime_state builds it from an id, a type, a
 * priority file id, two flags and a clock, and share_worker_state wraps it in a lockable handle.
 * That lock becomes poisoned when a holder unwinds. worker_state_to_json gives the server's fields
 * in a fixed order. update_worker_status applies only the fields an update carries and always
 * stamps the time. The readers throw NodeError on a poisoned state. cancel_reason_text turns a
 * kill request into the text shown for it.
 */
#include "node/workers/state/worker_runtime_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node_error.h"

namespace vornu {
namespace {

// One shared clock value. fresh_state resets it to 1000, so each test starts at the same time
// whatever ran before.
uint64_t fixed_clock_ms = 1000;
uint64_t fixed_clock() {
    return fixed_clock_ms;
}

WorkerStateHandle fresh_state() {
    fixed_clock_ms = 1000;
    return share_worker_state(
        new_worker_runtime_state("able-ant", "transcodecpu", "", false, false, fixed_clock));
}

Json shown(const WorkerStateHandle& handle) {
    return worker_state_to_json(*handle->lock());
}

// A holder that fails part-way, as a worker thread dying mid-update would.
void poison(const WorkerStateHandle& handle) {
    try {
        auto guard = handle->lock();
        guard->status = "half";
        throw std::runtime_error("failed while holding the worker state");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle->is_poisoned());
}

TEST(WorkerRuntimeState, AFreshStateShowsTheServerItsDefaultsInOrder) {
    const auto handle = fresh_state();
    // The compact dump checks the key order and number forms: percentage prints as -1.0 and the
    // sizes as 0. The job defaults carry a version text.
    EXPECT_EQ(json_dump_compact(shown(handle)),
              R"({"_id":"able-ant","workerType":"transcodecpu","created":true,"idle":false,)"
              R"("isFlowWorker":false,"bypassWorkerLimits":false,"workDir":"",)"
              R"("sourcefileSizeInGbytes":0,"originalfileSizeInGbytes":0,"preset":"","file":"",)"
              R"("percentage":-1.0,"fps":0,"ETA":"","status":"","statusTs":1000,)"
              R"("job":{"version":"2.81.01","footprintId":"","jobId":"","start":0,"type":"",)"
              R"("fileId":""},"workerLog":"","CLIType":"","outputFileSizeInGbytes":0.0,)"
              R"("estSize":0.0})");
    const auto state = *handle->lock();
    // The kill request and the verbose flag are kept in the state but are not part of the JSON.
    EXPECT_FALSE(state.killRequest.has_value());
    EXPECT_FALSE(state.verboseLogs);
}

TEST(WorkerRuntimeState, NumbersThatAreNotFiniteAreShownAsNull) {
    const auto handle = fresh_state();
    WorkerStatusUpdate update;
    update.percentage = std::nan("");
    update.outputFileSizeInGbytes = std::numeric_limits<double>::infinity();
    update.estSize = -std::numeric_limits<double>::infinity();
    update_worker_status(handle, update, fixed_clock);
    const Json json = shown(handle);
    // Non-finite numbers print as null rather than breaking the dump.
    EXPECT_TRUE(json["percentage"].is_null());
    EXPECT_TRUE(json["outputFileSizeInGbytes"].is_null());
    EXPECT_TRUE(json["estSize"].is_null());
    EXPECT_NE(json_dump_compact(json).find(R"("percentage":null)"), std::string::npos);
}

TEST(WorkerRuntimeState, AnUpdateReplacesWhatItCarriesAndAlwaysTheTime) {
    const auto handle = fresh_state();
    Json before = shown(handle);

    fixed_clock_ms = 2000;
    // An empty update changes only statusTs.
    update_worker_status(handle, WorkerStatusUpdate{}, fixed_clock);
    Json after = shown(handle);
    EXPECT_EQ(after["statusTs"], 2000);
    before["statusTs"] = 2000;
    EXPECT_EQ(after, before);

    WorkerStatusUpdate full;
    full.percentage = 12.5;
    full.fps = 30;
    full.outputFileSizeInGbytes = 1.5;
    full.estSize = 3.0;
    full.status = "s";
    full.file = "f";
    full.ETA = "0:00:10";
    full.workerLog = "log";
    full.CLIType = "ffmpeg";
    full.preset = "-c copy";
    full.workDir = "/w";
    full.job = Json{{"jobId", "j"}};
    // These two size fields take any JSON, here a text and a null.
    full.sourcefileSizeInGbytes = "1.2";
    full.originalfileSizeInGbytes = nullptr;
    full.idle = true;
    full.isFlowWorker = true;
    fixed_clock_ms = 3000;
    update_worker_status(handle, full, fixed_clock);
    // The job is replaced whole, not merged: only jobId remains.
    EXPECT_EQ(json_dump_compact(shown(handle)),
              R"({"_id":"able-ant","workerType":"transcodecpu","created":true,"idle":true,)"
              R"("isFlowWorker":true,"bypassWorkerLimits":false,"workDir":"/w",)"
              R"("sourcefileSizeInGbytes":"1.2","originalfileSizeInGbytes":null,)"
              R"("preset":"-c copy","file":"f","percentage":12.5,"fps":30,"ETA":"0:00:10",)"
              R"("status":"s","statusTs":3000,"job":{"jobId":"j"},"workerLog":"log",)"
              R"("CLIType":"ffmpeg","outputFileSizeInGbytes":1.5,"estSize":3.0})");
}

TEST(WorkerRuntimeState, AccessorsReadTheLaunchOptionsAndTheStopRequest) {
    // No clock is passed here. Both flags set to true show up as the log-verdict accessor and
    // bypassWorkerLimits.
    const auto handle = share_worker_state(
        new_worker_runtime_state("bold-bee", "healthcheckgpu", "file-7", true, true));
    handle->lock()->verboseLogs = true;
    EXPECT_EQ(get_worker_id(handle), "bold-bee");
    EXPECT_EQ(get_worker_type(handle), "healthcheckgpu");
    EXPECT_TRUE(has_priority_file(handle));
    EXPECT_EQ(get_priority_file_id(handle), "file-7");
    EXPECT_TRUE(get_log_verdict_not_required(handle));
    EXPECT_TRUE(is_worker_verbose(handle));
    EXPECT_FALSE(is_worker_idle(handle));
    EXPECT_FALSE(has_kill_request(handle));
    EXPECT_EQ(get_kill_request(handle), std::nullopt);
    EXPECT_TRUE(shown(handle)["bypassWorkerLimits"].get<bool>());
    // The check a long step polls sees a request made after it was taken.
    const auto stop_requested = stop_requested_check(handle);
    EXPECT_FALSE(stop_requested());
    EXPECT_FALSE(stop_requested_check(nullptr)());

    handle->lock()->killRequest = KillRequest{"user", WorkerKillKind::Cancel};
    EXPECT_TRUE(has_kill_request(handle));
    EXPECT_EQ(get_kill_request(handle), (KillRequest{"user", WorkerKillKind::Cancel}));
    EXPECT_TRUE(stop_requested());

    // An empty priority file id means the worker has no priority file.
    const auto plain = fresh_state();
    EXPECT_FALSE(has_priority_file(plain));
    EXPECT_EQ(get_priority_file_id(plain), "");
}

TEST(WorkerRuntimeState, APoisonedStateDropsUpdatesHidesItsRequestAndFailsTheReaders) {
    const auto handle = fresh_state();
    handle->lock()->killRequest = KillRequest{"user", WorkerKillKind::Cancel};
    poison(handle);

    // After poisoning, the update is dropped: status stays "half" and statusTs stays 1000, not
    // 5000.
    fixed_clock_ms = 5000;
    WorkerStatusUpdate update;
    update.status = "dropped";
    update_worker_status(handle, update, fixed_clock);
    {
        auto guard = handle->lock();
        EXPECT_EQ(guard->status, "half");
        EXPECT_EQ(guard->statusTs, 1000u);
    }
    // A kill request set before poisoning is hidden.
    EXPECT_EQ(get_kill_request(handle), std::nullopt);

    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"has_kill_request", [&] { (void)has_kill_request(handle); }},
        {"has_priority_file", [&] { (void)has_priority_file(handle); }},
        {"get_priority_file_id", [&] { (void)get_priority_file_id(handle); }},
        {"is_worker_idle", [&] { (void)is_worker_idle(handle); }},
        {"is_worker_verbose", [&] { (void)is_worker_verbose(handle); }},
        {"get_log_verdict_not_required", [&] { (void)get_log_verdict_not_required(handle); }},
        {"get_worker_id", [&] { (void)get_worker_id(handle); }},
        {"get_worker_type", [&] { (void)get_worker_type(handle); }},
    };
    // Each reader must throw NodeError with this text and must not return a value.
    for (const auto& [name, read] : readers) {
        try {
            read();
            ADD_FAILURE() << name << " read a poisoned state";
        } catch (const NodeError& error) {
            EXPECT_STREQ(error.what(), "worker runtime state lock should not be poisoned") << name;
        }
    }
    // The failing reader released the lock on its way out.
    EXPECT_TRUE(handle->lock().poisoned());
}

TEST(WorkerRuntimeState, CancelReasonTextByKindAndExactCause) {
    struct Case {
        WorkerKillKind kind;
        std::string cause;
        std::string text;
    };
    // The Kill kind always gives the killed text, whatever the cause. For Cancel, only the exact
    // causes "user" and "automatic" have a text; "User" and any other cause give an empty one.
    const Case cases[] = {
        {WorkerKillKind::Kill, "killWorker", CANCEL_REASON_KILLED},
        {WorkerKillKind::Kill, "user", CANCEL_REASON_KILLED},
        {WorkerKillKind::Kill, "", CANCEL_REASON_KILLED},
        {WorkerKillKind::Cancel, "user", "Item was cancelled by user."},
        {WorkerKillKind::Cancel, "automatic",
         "Item was cancelled automatically by the worker stall detector as no progress was "
         "detected. You can disable this on the Options tab"},
        {WorkerKillKind::Cancel, "User", ""},
        {WorkerKillKind::Cancel, "", ""},
        {WorkerKillKind::Cancel, "server reason", ""},
    };
    for (const auto& c : cases) {
        // worker_kill_kind_text labels the failure message with the kind.
        EXPECT_EQ(cancel_reason_text(KillRequest{c.cause, c.kind}), c.text)
            << worker_kill_kind_text(c.kind) << " '" << c.cause << "'";
    }
    EXPECT_EQ(std::string(CANCEL_REASON_KILLED), "Item worker was killed by a node command.");
}

}  // namespace
}  // namespace vornu
