/*
 * Creates, shares, updates and reads one worker's runtime state. new_worker_runtime_state builds a
 * state and share_worker_state wraps it once in a shared lock. After that, update_worker_status
 * merges partial changes and deliver_kill_request stores a stop request under the same lock. The
 * state is read back either whole as status JSON or one field at a time through the getters. Each
 * timestamping operation takes its clock as a parameter, and the shorter overloads pass
 * now_epoch_ms.
 */
#include "node/workers/state/worker_runtime_state.h"

#include <cmath>
#include <utility>

#include "core/clock.h"
#include "core/config/runtime_paths.h"
#include "core/node_error.h"

namespace vornu {
namespace {

// JSON has no literal for NaN or infinity, so those become null. A finite value, such as the
// initial percentage -1.0, is written unchanged.
Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Runs `read` on the state under its lock, failing the thread when poisoned.
template <class F>
auto read_unpoisoned(const WorkerStateHandle& handle, F read) {
    auto guard = handle->lock();
    if (guard.poisoned()) {
        guard.unlock();
        throw NodeError(POISONED_WORKER_STATE);
    }
    // The read runs while the guard is held and its result is returned by value, so a getter hands
    // back a copy of a string field, not a reference into the locked state.
    return read(*guard);
}

template <class T>
void replace_if_present(T& field, const std::optional<T>& value) {
    // An absent optional leaves the field alone. A present one always overwrites it, so an update
    // carrying status "" clears the status.
    if (value) field = *value;
}

}  // namespace

const char* worker_kill_kind_text(WorkerKillKind kind) {
    // Every kind other than Kill reads as "Cancel".
    return kind == WorkerKillKind::Kill ? "Kill" : "Cancel";
}

WorkerRuntimeState new_worker_runtime_state(const std::string& id, const std::string& worker_type,
                                            const std::string& priority_file_id,
                                            bool bypass_worker_limits,
                                            bool log_verdict_not_required) {
    return new_worker_runtime_state(id, worker_type, priority_file_id, bypass_worker_limits,
                                    log_verdict_not_required, now_epoch_ms);
}

WorkerRuntimeState new_worker_runtime_state(const std::string& id, const std::string& worker_type,
                                            const std::string& priority_file_id,
                                            bool bypass_worker_limits,
                                            bool log_verdict_not_required,
                                            const EpochMsClock& clock) {
    WorkerRuntimeState state;
    state._id = id;
    state.workerType = worker_type;
    // The job starts as a placeholder record. Its empty jobId is what running_job_ids skips, so a
    // fresh worker is listed with no running job.
    state.job = Json::object();
    state.job["version"] = app_version();
    state.job["footprintId"] = "";
    state.job["jobId"] = "";
    state.job["start"] = 0;
    state.job["type"] = "";
    state.job["fileId"] = "";
    state.statusTs = clock();
    state.bypassWorkerLimits = bypass_worker_limits;
    state.priorityFileId = priority_file_id;
    state.logWorkerVerdictTranscodeNotRequired = log_verdict_not_required;
    return state;
}

WorkerStateHandle share_worker_state(WorkerRuntimeState state) {
    return std::make_shared<WorkerStateLock>(std::move(state));
}

void update_worker_status(const WorkerStateHandle& handle, const WorkerStatusUpdate& update) {
    update_worker_status(handle, update, now_epoch_ms);
}

void update_worker_status(const WorkerStateHandle& handle, const WorkerStatusUpdate& update,
                          const EpochMsClock& clock) {
    auto guard = handle->lock();
    // A poisoned state drops the whole update, statusTs included.
    if (guard.poisoned()) return;
    WorkerRuntimeState& state = *guard;
    // The timestamp moves forward before any field is set, so even an update that carries no field
    // refreshes statusTs.
    state.statusTs = clock();
    replace_if_present(state.percentage, update.percentage);
    replace_if_present(state.fps, update.fps);
    replace_if_present(state.outputFileSizeInGbytes, update.outputFileSizeInGbytes);
    replace_if_present(state.estSize, update.estSize);
    replace_if_present(state.status, update.status);
    replace_if_present(state.file, update.file);
    replace_if_present(state.ETA, update.ETA);
    replace_if_present(state.workerLog, update.workerLog);
    replace_if_present(state.CLIType, update.CLIType);
    replace_if_present(state.preset, update.preset);
    replace_if_present(state.workDir, update.workDir);
    // job is replaced as a whole record, not merged key by key.
    replace_if_present(state.job, update.job);
    replace_if_present(state.sourcefileSizeInGbytes, update.sourcefileSizeInGbytes);
    replace_if_present(state.originalfileSizeInGbytes, update.originalfileSizeInGbytes);
    replace_if_present(state.idle, update.idle);
    replace_if_present(state.isFlowWorker, update.isFlowWorker);
}

Json worker_state_to_json(const WorkerRuntimeState& state) {
    // The one-argument form copies the full workerLog into the JSON.
    return worker_state_to_json(state, state.workerLog);
}

Json worker_state_to_json(const WorkerRuntimeState& state, std::string worker_log) {
    Json json = Json::object();
    json["_id"] = state._id;
    json["workerType"] = state.workerType;
    // created is always true and has no field behind it.
    json["created"] = true;
    json["idle"] = state.idle;
    json["isFlowWorker"] = state.isFlowWorker;
    json["bypassWorkerLimits"] = state.bypassWorkerLimits;
    json["workDir"] = state.workDir;
    json["sourcefileSizeInGbytes"] = state.sourcefileSizeInGbytes;
    json["originalfileSizeInGbytes"] = state.originalfileSizeInGbytes;
    json["preset"] = state.preset;
    json["file"] = state.file;
    // Only percentage and the two sizes pass through finite_or_null. fps is an integer, and the
    // remaining fields are written as stored.
    json["percentage"] = finite_or_null(state.percentage);
    json["fps"] = state.fps;
    json["ETA"] = state.ETA;
    json["status"] = state.status;
    json["statusTs"] = state.statusTs;
    json["job"] = state.job;
    json["workerLog"] = std::move(worker_log);
    json["CLIType"] = state.CLIType;
    json["outputFileSizeInGbytes"] = finite_or_null(state.outputFileSizeInGbytes);
    json["estSize"] = finite_or_null(state.estSize);
    return json;
}

std::optional<KillRequest> get_kill_request(const WorkerStateHandle& handle) {
    // The empty handle is tested before locking, so a call without a worker never dereferences
    // null.
    if (!handle) return std::nullopt;
    auto guard = handle->lock();
    if (guard.poisoned()) return std::nullopt;
    // The request is copied out, not cleared, so it stays pending for later reads.
    return guard->killRequest;
}

std::function<bool()> stop_requested_check(WorkerStateHandle handle) {
    // The lambda owns a copy of the handle, so the state stays alive as long as the check does. A
    // poisoned lock reads as no stop.
    return [handle = std::move(handle)] { return handle && get_kill_request(handle).has_value(); };
}

bool has_kill_request(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle,
                           [](const WorkerRuntimeState& s) { return s.killRequest.has_value(); });
}

bool has_priority_file(const WorkerStateHandle& handle) {
    // An empty priorityFileId means the worker has no priority file.
    return read_unpoisoned(handle,
                           [](const WorkerRuntimeState& s) { return !s.priorityFileId.empty(); });
}

std::string get_priority_file_id(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle, [](const WorkerRuntimeState& s) { return s.priorityFileId; });
}

bool is_worker_idle(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle, [](const WorkerRuntimeState& s) { return s.idle; });
}

bool is_worker_verbose(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle, [](const WorkerRuntimeState& s) { return s.verboseLogs; });
}

bool get_log_verdict_not_required(const WorkerStateHandle& handle) {
    return read_unpoisoned(
        handle, [](const WorkerRuntimeState& s) { return s.logWorkerVerdictTranscodeNotRequired; });
}

std::string get_worker_id(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle, [](const WorkerRuntimeState& s) { return s._id; });
}

std::string get_worker_type(const WorkerStateHandle& handle) {
    return read_unpoisoned(handle, [](const WorkerRuntimeState& s) { return s.workerType; });
}

std::string cancel_reason_text(const KillRequest& request) {
    // Kill wins over cause, so a Kill whose cause is "user" still gives the killed sentence.
    if (request.kind == WorkerKillKind::Kill) return CANCEL_REASON_KILLED;
    if (request.cause == "user") return CANCEL_REASON_USER;
    if (request.cause == "automatic") return CANCEL_REASON_AUTOMATIC;
    // A cancel sent as ["exitThread"] with no cause text arrives with cause "" and ends here.
    return "";
}

}  // namespace vornu
