/*
 * Builds and sends the node relay. One builder takes RelayInputs copied out under the run-state
 * lock and writes each worker with relay_worker_status. The other takes a RelayRunStateView whose
 * JSON snapshot is trimmed by cut_worker_logs_for_relay. Both end in relay_payload, which adds the
 * node id, resource stats and tracked processes, then wraps everything under "data". Long logs are
 * cut by counting UTF-8 lead bytes from each end, so only the head, the tail and a short stretch
 * of middle are ever walked. send_node_relay_update posts once and turns the reply into the two
 * NodeRelayResult flags.
 */
#include "node/node_management/update_node_relay.h"

#include <strings.h>

#include <utility>

#include <fmt/format.h>

#include "core/proc_info/proc_info_tracker.h"
#include "node/utils/do_request.h"
#include "node/utils/json_posts.h"

namespace vornu {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. For example, 0xA9 & 0xC0 is 0x80, so it is a
// continuation; 0xC3 & 0xC0 is 0xC0, so it is a lead byte.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset just past the first `n` characters, or the text's length.
size_t skip_characters_forward(std::string_view text, size_t n) {
    // Each step moves past one lead byte, then past its continuation bytes. For "é" (C3 A9) with n
    // = 1, at goes 0→1, then skips A9 to reach 2. If the text runs out first, its length is
    // returned.
    size_t at = 0;
    for (size_t seen = 0; seen < n && at < text.size(); ++seen) {
        ++at;
        while (at < text.size() && is_continuation_byte(text[at]))
            ++at;
    }
    return at;
}

// The byte offset where the last `n` characters start, or 0.
size_t skip_characters_backward(std::string_view text, size_t n) {
    // Each step backs up one byte, then back over continuation bytes, landing on the character's
    // lead byte. For "aé" (61 C3 A9) with n = 1, at goes 3→2 (A9), then 2→1 (C3 is a lead byte),
    // so 1 is returned.
    size_t at = text.size();
    for (size_t seen = 0; seen < n && at > 0; ++seen) {
        --at;
        while (at > 0 && is_continuation_byte(text[at]))
            --at;
    }
    return at;
}

}  // namespace

std::string cut_worker_log_text(std::string_view text) {
    // Characters are counted as the bytes that start one, and only the head,
    // the tail and enough of the middle to know whether the whole text is
    // over the limit are walked, however long the log.
    if (text.size() <= RELAY_LOG_LIMIT) return std::string(text);
    // The text is over 100000 bytes here but may still hold 100000 characters or fewer when it has
    // multibyte characters.
    const size_t head_end = skip_characters_forward(text, RELAY_LOG_HEAD);
    const size_t tail_start = skip_characters_backward(text, RELAY_LOG_TAIL);
    // 100000 − 20000 − 79922 = 78. A middle of more than 78 characters is what pushes the whole
    // text past the limit.
    const size_t middle_allowed = RELAY_LOG_LIMIT - RELAY_LOG_HEAD - RELAY_LOG_TAIL;
    // The head and tail meet or overlap, so the text has at most 20000 + 79922 characters and is
    // kept whole.
    if (tail_start <= head_end) return std::string(text);
    const std::string_view middle(text.data() + head_end, tail_start - head_end);
    // Only up to 78 characters of the middle are walked. If that reaches the middle's end, the
    // total is at most 100000 characters and the text is kept whole.
    if (skip_characters_forward(middle, middle_allowed) == middle.size()) return std::string(text);
    std::string cut;
    cut.reserve(head_end + RELAY_LOG_CUT_MARKER.size() + (text.size() - tail_start));
    // Both boundaries sit on lead bytes, so the head, the marker and the tail join without
    // splitting any character.
    cut.append(text.substr(0, head_end));
    cut.append(RELAY_LOG_CUT_MARKER);
    cut.append(text.substr(tail_start));
    return cut;
}

Json relay_worker_status(const WorkerRuntimeState& state) {
    // The log is cut before it goes into the status JSON, so a long log is never copied whole.
    // Removing workerLog and setting it again is what moves it to the end of the object.
    Json status = worker_state_to_json(state, cut_worker_log_text(state.workerLog));
    if (auto log = json_object_remove(status, "workerLog")) status["workerLog"] = std::move(*log);
    return status;
}

RelayInputs take_relay_inputs(
    NodeRunState& state,
    const std::function<WorkerStateList(NodeRunState&, const Logger&)>& list_workers,
    const Logger& logger) {
    // Copies only the creation time and the CPU sample from the state. With no list_workers given,
    // the worker list stays empty.
    RelayInputs inputs;
    inputs.created = state.created;
    inputs.cpuTimeSample = state.cpu_time_sample;
    if (list_workers) inputs.workers = list_workers(state, logger);
    return inputs;
}

namespace {

Json relay_payload(const NodeConfig& config, std::chrono::steady_clock::time_point created,
                   CpuTimeSample& sample, Json workers, const SystemUsageSource& usage) {
    Json data = Json::object();
    data["nodeID"] = config.nodeID;
    // The sample is taken by non-const reference, so the reading compute_resource_stats leaves in
    // it ends up in the caller's RelayInputs or view.
    data["resStats"] = compute_resource_stats(created, sample, usage);
    data["workers"] = cut_worker_logs_for_relay(std::move(workers));
    data["processes"] = list_tracked_processes_json();
    Json payload = Json::object();
    payload["data"] = std::move(data);
    return payload;
}

}  // namespace

Json build_node_relay_payload(const NodeConfig& config, RelayInputs& inputs,
                              const Logger& /*logger*/, const SystemUsageSource& usage) {
    // Written in relay form already, so the cut leaves the entries as they are.
    return relay_payload(config, inputs.created, inputs.cpuTimeSample,
                         write_workers_json(inputs.workers, relay_worker_status), usage);
}

// Every key of the snapshot is kept. Non-object entries pass through unchanged, while object
// entries lose "process" and have their workerLog re-added last.
Json cut_worker_logs_for_relay(Json snapshot) {
    Json result = Json::object();
    if (!snapshot.is_object()) return result;
    for (auto& [id, entry] : snapshot.items()) {
        Json value = std::move(entry);
        if (value.is_object()) {
            json_object_remove(value, "process");
            if (auto log = json_object_remove(value, "workerLog")) {
                // The byte-size test is a cheap guard. cut_worker_log_text can still return the
                // text whole when its character count is within the limit.
                if (log->is_string() && log->get_ref<const std::string&>().size() > RELAY_LOG_LIMIT)
                    *log = cut_worker_log_text(log->get_ref<const std::string&>());
                value["workerLog"] = std::move(*log);
            }
        }
        result[id] = std::move(value);
    }
    return result;
}

Json build_node_relay_payload(const NodeConfig& config, const RelayRunStateView& run_state,
                              const Logger& logger, const SystemUsageSource& usage) {
    // Without a snapshot function the relay reports an empty workers object.
    Json workers = run_state.snapshot_workers ? run_state.snapshot_workers(logger) : Json::object();
    return relay_payload(config, run_state.created, run_state.cpuTimeSample, std::move(workers),
                         usage);
}

NodeRelayResult send_node_relay_update(const ServerConnection& connection, const Json& payload,
                                       const Logger& logger) {
    // Taken before the post, so each failure line reports the whole request's duration in
    // milliseconds.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_line = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        return fmt::format("Updating server response error:{}ms", ms.count());
    };

    auto reply = post_json_once(connection, NODE_RELAY_PATH, payload, NODE_RELAY_TIMEOUT);
    // A transport failure writes the elapsed line at DEBUG and the error at ERROR, and returns
    // with neither flag set.
    if (!reply) {
        write_log(logger, "DEBUG", elapsed_line());
        log_error(logger, reply.error());
        return {false, false};
    }
    const uint16_t status = reply->status;
    // Any 2xx, 200 through 299 inclusive, counts as delivered.
    if (status >= 200 && status <= 299) return {true, false};

    write_log(logger, "DEBUG", elapsed_line());
    // The error record is filled in the fields describe_request_error formats. Its data is the
    // compact payload, and content-length is that payload's byte size.
    const std::string body = json_dump_compact(payload);
    RequestError error;
    error.name = "AxiosError";
    error.message = fmt::format("Request failed with status code {}", status);
    error.status = status;
    error.method = "post";
    error.url = build_request_url(connection, NODE_RELAY_PATH);
    error.headers.emplace_back("content-length", std::to_string(body.size()));
    error.timeout = static_cast<uint64_t>(NODE_RELAY_TIMEOUT.count());
    error.data = body;
    log_error(logger, describe_request_error(error));

    bool not_registered = false;
    // Only a 400 is inspected for the code. The header name matches case-insensitively, the first
    // matching header decides, and its value must equal NODE_NOT_REGISTERED exactly.
    if (status == 400) {
        for (const auto& [name, value] : reply->headers) {
            if (strcasecmp(name.c_str(), "x-vornu-error-code") == 0) {
                not_registered = value == "NODE_NOT_REGISTERED";
                break;
            }
        }
    }
    return {false, not_registered};
}

}  // namespace vornu
