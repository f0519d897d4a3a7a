/*
 * Asks the server, on the heartbeat's thread, for worker limits, queue lengths and process
 * priority, and writes the reply into the run state. poll_worker_limits first checks readiness and
 * records the connection generation under the lock. It then posts without the lock and passes the
 * reply to apply_worker_limits_reply, which rechecks readiness, generation and version mismatch
 * before writing. The heartbeat interval is reset or stepped according to whether any type has
 * work.
 */
#include "node/node_management/poll_worker_limits.h"

#include <fmt/format.h>

#include "core/json.h"
#include "node/utils/json_posts.h"

namespace vornu {
namespace {

// A type has work only when both its limit and its queue are positive; zero or negative counts on
// either side mean no work.
bool has_work(const WorkerTypeCounts& limits, const WorkerTypeCounts& queues) {
    return (limits.healthcheckcpu > 0 && queues.healthcheckcpu > 0) ||
           (limits.healthcheckgpu > 0 && queues.healthcheckgpu > 0) ||
           (limits.transcodecpu > 0 && queues.transcodecpu > 0) ||
           (limits.transcodegpu > 0 && queues.transcodegpu > 0);
}

// Not registered or not synced: nothing the server said still holds.
bool zero_unless_ready(NodeRunState& state) {
    // Zeroing happens on every call that finds the node not ready, so stale limits never outlive a
    // lost registration or sync.
    if (state.registered && state.plugins_synced) return false;
    state.queue_lengths = WorkerTypeCounts{};
    state.worker_limits = WorkerTypeCounts{};
    return true;
}

}  // namespace

Status apply_worker_limits_reply(uint16_t status, const std::string& body,
                                 const RunStateHandle& run_state, uint64_t generation) {
    // The body is kept in the error, so the warning shows what the server sent.
    if (status < 200 || status > 299) {
        return make_error(fmt::format("Server returned HTTP {}: {}", status, body));
    }
    // A body that is not JSON reads as null: every count 0, priority "normal".
    // Only the members read below are built, so a reply padded with data the
    // node has no use for costs no memory beyond its text.
    const auto read_member = [](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 is the top-level object; returning false drops that key with its value, while
        // keys nested deeper are kept.
        if (depth != 1 || event != Json::parse_event_t::key) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        return key == "workerLimits" || key == "queueLengths" || key == "processPriority";
    };
    // Exceptions are off, so a malformed body gives a non-object value and member answers `none`
    // for every key.
    const Json reply = Json::parse(body, read_member, false);
    const Json none;
    const auto member = [&](const char* key) -> const Json& {
        if (!reply.is_object()) return none;
        const auto found = reply.find(key);
        return found == reply.end() ? none : *found;
    };

    // Parsing is done before the lock is taken, so a large body does not block other threads.
    auto state = lock_run_state(run_state);
    if (zero_unless_ready(*state)) return {};
    // A stale generation returns success without writing, so the caller logs nothing.
    if (state->connection_generation != generation) return {};

    const WorkerTypeCounts limits = worker_type_counts_from_json(member("workerLimits"));
    const WorkerTypeCounts queues = worker_type_counts_from_json(member("queueLengths"));
    const Json& priority = member("processPriority");
    // The mismatch test comes after readiness and generation, and also returns success, leaving
    // all earlier values in place.
    if (state->version_mismatch) return {};

    state->worker_limits = limits;
    state->queue_lengths = queues;
    state->process_priority = priority.is_string() ? priority.get<std::string>() : "normal";
    if (has_work(limits, queues)) {
        state->heartbeat_interval_ms = state->base_interval_ms;
    } else if (state->heartbeat_interval_ms < state->max_interval_ms) {
        state->heartbeat_interval_ms += HEARTBEAT_INTERVAL_STEP_MS;
    }
    return {};
}

bool poll_worker_limits(const HeartbeatContext& context) {
    uint64_t generation = 0;
    {
        auto state = lock_run_state(context.run_state);
        if (zero_unless_ready(*state)) return false;
        // The generation is captured before the request so a reply that arrives after a reconnect
        // can be recognised.
        generation = state->connection_generation;
    }
    const Json body = {{"data", {{"nodeID", context.config.nodeID}}}};
    auto reply = post_json_read_text(context.connection, POLL_WORKER_LIMITS_PATH, body,
                                     POLL_WORKER_LIMITS_TIMEOUT);
    Status applied =
        reply ? apply_worker_limits_reply(reply->status, reply->text, context.run_state, generation)
              : Status(make_error(reply.error()));
    if (!applied) {
        auto state = lock_run_state(context.run_state);
        // Only the queue lengths are cleared; the limits from the last good reply stay.
        state->queue_lengths = WorkerTypeCounts{};
        log_warn(context.logger,
                 "Worker limit polling failed; keeping node registered and retrying: " +
                     applied.error());
    }
    return true;
}

}  // namespace vornu
