// One worker's runtime state: what the server is shown of the worker, the
// options it was launched with, and the stop request other threads leave
// for it.
//
// The state lives behind its own poisonable lock, reached through a shared
// handle held by the worker's registry entry and by the worker's thread. Any
// thread may call these operations; each holds the lock for one read or one
// update only and never takes another lock meanwhile. A poisoned lock (a
// holder failed mid-change): updates are dropped, get_kill_request answers
// none, the other accessors end the calling thread with a NodeError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/poisonable_mutex.h"

namespace vornu {

inline constexpr const char* CANCEL_REASON_KILLED = "Item worker was killed by a node command.";
inline constexpr const char* CANCEL_REASON_USER = "Item was cancelled by user.";
inline constexpr const char* CANCEL_REASON_AUTOMATIC =
    "Item was cancelled automatically by the worker stall detector as no progress was detected. "
    "You can disable this on the Options tab";
inline constexpr const char* POISONED_WORKER_STATE =
    "worker runtime state lock should not be poisoned";

// Cancel stops the current item, Kill the worker; both end the worker after
// its item.
enum class WorkerKillKind { Cancel = 0, Kill = 1 };

// "Cancel" or "Kill", as log lines write them.
const char* worker_kill_kind_text(WorkerKillKind kind);

struct KillRequest {
    std::string cause;  // "killWorker", "user", "automatic" or what the server sent
    WorkerKillKind kind = WorkerKillKind::Cancel;

    bool operator==(const KillRequest&) const = default;
};

struct WorkerRuntimeState {
    std::string _id;
    std::string workerType;
    std::string status;
    std::string file;
    std::string ETA;
    std::string workerLog;
    std::string CLIType;
    std::string preset;
    std::string workDir;
    Json job;
    Json sourcefileSizeInGbytes = 0;
    Json originalfileSizeInGbytes = 0;
    uint64_t statusTs = 0;
    double percentage = -1.0;
    int64_t fps = 0;
    double outputFileSizeInGbytes = 0.0;
    double estSize = 0.0;
    bool idle = false;
    bool isFlowWorker = false;
    bool bypassWorkerLimits = false;
    std::string priorityFileId;
    // Not shown to the server:
    std::optional<KillRequest> killRequest;
    bool verboseLogs = false;
    bool logWorkerVerdictTranscodeNotRequired = false;
};

// A partial update: each present field replaces the state's.
struct WorkerStatusUpdate {
    std::optional<double> percentage;
    std::optional<int64_t> fps;
    std::optional<double> outputFileSizeInGbytes;
    std::optional<double> estSize;
    std::optional<std::string> status;
    std::optional<std::string> file;
    std::optional<std::string> ETA;
    std::optional<std::string> workerLog;
    std::optional<std::string> CLIType;
    std::optional<std::string> preset;
    std::optional<std::string> workDir;
    std::optional<Json> job;
    std::optional<Json> sourcefileSizeInGbytes;
    std::optional<Json> originalfileSizeInGbytes;
    std::optional<bool> idle;
    std::optional<bool> isFlowWorker;
};

using WorkerStateLock = PoisonableMutex<WorkerRuntimeState>;
using WorkerStateHandle = std::shared_ptr<WorkerStateLock>;

// Wall-clock milliseconds since 1970; now_epoch_ms unless a test gives its own.
using EpochMsClock = std::function<uint64_t()>;

// A fresh state: empty texts, percentage -1.0, statusTs = now, and the job
// record {version, footprintId, jobId, start, type, fileId}.
WorkerRuntimeState new_worker_runtime_state(const std::string& id, const std::string& worker_type,
                                            const std::string& priority_file_id,
                                            bool bypass_worker_limits,
                                            bool log_verdict_not_required);
WorkerRuntimeState new_worker_runtime_state(const std::string& id, const std::string& worker_type,
                                            const std::string& priority_file_id,
                                            bool bypass_worker_limits,
                                            bool log_verdict_not_required,
                                            const EpochMsClock& clock);

WorkerStateHandle share_worker_state(WorkerRuntimeState state);

// Sets statusTs, then every field the update carries; dropped when poisoned.
void update_worker_status(const WorkerStateHandle& handle, const WorkerStatusUpdate& update);
void update_worker_status(const WorkerStateHandle& handle, const WorkerStatusUpdate& update,
                          const EpochMsClock& clock);

// The 21-key status object the server is shown; non-finite numbers are null.
Json worker_state_to_json(const WorkerRuntimeState& state);
// The same with `worker_log` written as `workerLog`, so a caller that sends
// only part of a long log never copies it whole.
Json worker_state_to_json(const WorkerRuntimeState& state, std::string worker_log);

// None when no request is pending, without a worker (an empty handle), or
// when the lock is poisoned.
std::optional<KillRequest> get_kill_request(const WorkerStateHandle& handle);

// For a long step to poll: true once a kill or cancel is pending for the
// worker; always false without a worker (an empty handle).
std::function<bool()> stop_requested_check(WorkerStateHandle handle);

// These throw NodeError(POISONED_WORKER_STATE) on a poisoned lock.
bool has_kill_request(const WorkerStateHandle& handle);
bool has_priority_file(const WorkerStateHandle& handle);
std::string get_priority_file_id(const WorkerStateHandle& handle);
bool is_worker_idle(const WorkerStateHandle& handle);
bool is_worker_verbose(const WorkerStateHandle& handle);
bool get_log_verdict_not_required(const WorkerStateHandle& handle);
std::string get_worker_id(const WorkerStateHandle& handle);
std::string get_worker_type(const WorkerStateHandle& handle);

// The sentence a stop on request writes into the job report; "" for a cancel
// whose cause is neither "user" nor "automatic".
std::string cancel_reason_text(const KillRequest& request);

}  // namespace vornu
