// The node relay: the node's periodic report of itself to the server
// ("/api/v2/update-node-relay"), the server's only view of the workers' state,
// progress and live output, the node's resource figures and its tracked
// child processes.
//
// The heartbeat takes what the relay needs of the run state under its lock
// (take_relay_inputs: the workers' state handles, the creation time and the
// CPU sample), then, after releasing it, builds the payload (each worker
// written in relay form under its own lock, its live output cut to at most
// 100000 characters, head and tail kept, as it is copied; the CPU reading)
// and sends it (send_node_relay_update). The send never retries and never fails: it
// reports whether the server took the relay and whether it said it does not know this node.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/json.h"
#include "core/logger.h"
#include "core/proc_info/proc_info_interval.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/worker_registry.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

inline constexpr const char* NODE_RELAY_PATH = "/api/v2/update-node-relay";
inline constexpr std::chrono::milliseconds NODE_RELAY_TIMEOUT{30000};

// Live worker output is cut above this many characters (Unicode scalars) to
// its first RELAY_LOG_HEAD and last RELAY_LOG_TAIL around the marker.
inline constexpr size_t RELAY_LOG_LIMIT = 100000;
inline constexpr size_t RELAY_LOG_HEAD = 20000;
inline constexpr size_t RELAY_LOG_TAIL = 79922;
inline constexpr std::string_view RELAY_LOG_CUT_MARKER =
    "\n[Vornu] Middle of live worker output was pruned to limit relay payload size.\n";

// One worker as the relay shows it, written under the worker's state lock:
// its status JSON with the live output cut and moved to the end. A long log
// is never copied whole.
Json relay_worker_status(const WorkerRuntimeState& state);

// What the relay uses of the run state, copied out under its lock: when the
// run state was created, its CPU-time sample (replaced by the payload's
// reading, for the caller to store back) and the registered workers.
struct RelayInputs {
    std::chrono::steady_clock::time_point created;
    CpuTimeSample cpuTimeSample;
    WorkerStateList workers;
};

// Called with the run-state lock held; `list_workers` reaps and lists them.
RelayInputs take_relay_inputs(
    NodeRunState& state,
    const std::function<WorkerStateList(NodeRunState&, const Logger&)>& list_workers,
    const Logger& logger);

// {"data": {nodeID, resStats, workers, processes}}, without any lock. Never fails.
Json build_node_relay_payload(const NodeConfig& config, RelayInputs& inputs, const Logger& logger,
                              const SystemUsageSource& usage = {});

// What the relay uses of the node's run state, which the caller holds locked:
// the moment the run state was created, its CPU-time sample (read and
// replaced), and the worker snapshot (removes finished workers, then gives
// {id: WorkerStatusJson} in ascending id order).
struct RelayRunStateView {
    std::chrono::steady_clock::time_point created;
    CpuTimeSample& cpuTimeSample;
    std::function<Json(const Logger&)> snapshot_workers;
};

// {"data": {nodeID, resStats, workers, processes}}. Never fails.
Json build_node_relay_payload(const NodeConfig& config, const RelayRunStateView& run_state,
                              const Logger& logger, const SystemUsageSource& usage = {});

// The snapshot in relay form: each entry without `process`, and with
// `workerLog` moved to the end and cut when it is a text over the limit.
// Anything but an object gives an empty object.
Json cut_worker_logs_for_relay(Json snapshot);

// The cut of one live output text; a cut never splits a UTF-8 character.
std::string cut_worker_log_text(std::string_view text);

struct NodeRelayResult {
    bool delivered = false;      // the server answered 2xx
    bool notRegistered = false;  // 400 with x-vornu-error-code NODE_NOT_REGISTERED
};

// Posts the payload once (30 s), logging a failure at DEBUG and ERROR.
NodeRelayResult send_node_relay_update(const ServerConnection& connection, const Json& payload,
                                       const Logger& logger);

}  // namespace vornu
