/*
 * Routes kill and cancel requests for one worker into its state. kill_worker and
 * cancel_worker_item build the message arrays that send_worker_message reads. send_worker_message
 * picks the kind from the first item and passes on to deliver_kill_request. That call stores the
 * request under the state lock and then sets the status text its caller gives.
 */
#include "node/workers/state/worker_stop_requests.h"

namespace vornu {
namespace {

// The item at `index` when it is a JSON text, else "".
std::string text_item(const Json& message, size_t index) {
    // Anything but an array long enough to hold text at the index gives "". So ["exitThread"]
    // yields cause "", and a non-array message falls through to the unsupported-message warning.
    if (!message.is_array() || message.size() <= index || !message[index].is_string()) return "";
    return message[index].get<std::string>();
}

}  // namespace

bool kill_worker(WorkerRegistry& registry, const std::string& worker_id, const Logger& logger) {
    return send_worker_message(registry, worker_id, Json::array({"suicide"}), logger);
}

bool cancel_worker_item(WorkerRegistry& registry, const std::string& worker_id,
                        const std::string& cause, const Logger& logger) {
    return send_worker_message(registry, worker_id, Json::array({"exitThread", cause}), logger);
}

bool send_worker_message(WorkerRegistry& registry, const std::string& worker_id,
                         const Json& message, const Logger& logger) {
    const auto at = registry.find(worker_id);
    // A worker whose thread has ended is refused here, before the message is read.
    if (at == registry.end() || at->second.thread.finished()) return false;
    const std::string name = text_item(message, 0);
    if (name == "exitThread") {
        return deliver_kill_request(registry, worker_id, WorkerKillKind::Cancel,
                                    text_item(message, 1), "Cancelling", logger);
    }
    if (name == "suicide") {
        return deliver_kill_request(registry, worker_id, WorkerKillKind::Kill, "killWorker",
                                    "Killing", logger);
    }
    log_warn(logger, "Unsupported worker message for " + worker_id + ": " + name);
    return false;
}

bool deliver_kill_request(WorkerRegistry& registry, const std::string& worker_id,
                          WorkerKillKind kind, const std::string& cause, const std::string& status,
                          const Logger& logger) {
    const auto at = registry.find(worker_id);
    if (at == registry.end()) {
        log_warn(logger, std::string("Node received ") + worker_kill_kind_text(kind) +
                             " for missing worker " + worker_id);
        return false;
    }
    {
        auto guard = at->second.state->lock();
        if (guard.poisoned()) return false;
        guard->killRequest = KillRequest{cause, kind};
    }
    WorkerStatusUpdate update;
    update.status = status;
    update_worker_status(at->second.state, update);
    return true;
}

}  // namespace vornu
