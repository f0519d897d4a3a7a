/*
 * Builds protocol frame lines and reads the runner's stdout. feed splits the byte stream into
 * lines, parse_frame takes lines starting with the marker as frames, and everything else goes to a
 * bounded tail. Request frames go to the starter, and only the first runnerResponse payload is
 * kept. Bad or unsupported frames are answered through the shared writer with an error response.
 */
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_frames.h"

#include "core/proc_info/proc_info_tracker.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::string frame_line(const Json& record) {
    std::string line(STDIO_RPC_MARKER);
    line += json_dump_compact(record);
    line += '\n';
    return line;
}

}  // namespace

// Exactly one of value or error is sent, chosen by ok.
std::string stdio_rpc_response_line(const StdioRpcResponse& response) {
    Json record = Json::object();
    record["type"] = "response";
    record["id"] = response.id;
    record["ok"] = response.ok;
    if (response.ok)
        record["value"] = response.value;
    else
        record["error"] = response.error;
    return frame_line(record);
}

std::string stdio_rpc_runner_request_line(const Json& request) {
    Json record = Json::object();
    record["type"] = "runnerRequest";
    record["value"] = request;
    return frame_line(record);
}

Status StdioRpcWriter::write_line(std::string_view line) {
    // The lock keeps lines from the reader, the session and the request threads from interleaving.
    std::lock_guard guard(lock_);
    return write_(line);
}

Status write_stdio_rpc_response(StdioRpcWriter& writer, const StdioRpcResponse& response) {
    std::string line;
    // A value that cannot be serialized becomes an error instead of throwing on a request thread.
    try {
        line = stdio_rpc_response_line(response);
    } catch (const Json::exception& e) {
        return make_error(e.what());
    }
    return writer.write_line(line);
}

void StdioRpcStdoutReader::feed(std::string_view chunk) {
    for (const char c : chunk) {
        line_.push_back(c);
        if (c == '\n') {
            // Each complete line, newline included, is taken either as a frame or as tail text.
            if (!parse_frame(line_)) append_bounded_tail(tail_, line_, RUNNER_OUTPUT_TAIL_MAX);
            line_.clear();
        } else if (line_.size() >= STDIO_RPC_LINE_FLUSH && !line_.starts_with(STDIO_RPC_MARKER)) {
            // Frame lines may be of any length; other output is bounded.
            const size_t flushed = line_.size() - STDIO_RPC_LINE_KEPT;
            append_bounded_tail(tail_, std::string_view(line_).substr(0, flushed),
                                RUNNER_OUTPUT_TAIL_MAX);
            line_.erase(0, flushed);
        }
    }
}

void StdioRpcStdoutReader::finish() {
    // Output that ended without a newline is still read as a frame or kept in the tail.
    if (!line_.empty() && !parse_frame(line_))
        append_bounded_tail(tail_, line_, RUNNER_OUTPUT_TAIL_MAX);
    line_.clear();
}

void StdioRpcStdoutReader::answer_error(std::string id, std::string error) {
    StdioRpcResponse response;
    response.id = std::move(id);
    response.ok = false;
    response.error = std::move(error);
    (void)write_stdio_rpc_response(*writer_, response);
}

bool StdioRpcStdoutReader::parse_frame(std::string_view line) {
    // Invalid UTF-8 is never a frame, so such a line goes to the tail.
    if (!is_valid_utf8(line)) return false;
    // Both \n and \r\n endings are removed before the marker test and the JSON parse.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty() || !line.starts_with(STDIO_RPC_MARKER)) return false;
    const std::string_view payload = line.substr(STDIO_RPC_MARKER.size());

    Json value;
    try {
        value = Json::parse(payload);
    } catch (const Json::exception& e) {
        // Unparseable JSON after the marker still counts as a frame; it is answered with an empty
        // id because no id could be read.
        answer_error("", kInvalidFramePrefix + std::string(e.what()));
        return true;
    }
    if (parse_bridge_event(value)) return true;

    const Json* type = value.is_object() && value.contains("type") ? &value["type"] : nullptr;
    const bool type_is_text = type && type->is_string();
    if (type_is_text && *type == "request") {
        auto request = stdio_rpc_request_from_value(value);
        if (!request) {
            answer_error("", kInvalidFramePrefix + request.error());
            return true;
        }
        const std::string id = request->id;
        // A starter failure is answered with the request's id, which was copied before the request
        // was moved.
        if (Status started = start_(std::move(*request)); !started)
            answer_error(id, started.error());
        return true;
    }
    if (type_is_text && *type == "runnerResponse") {
        // A second runnerResponse is not taken and so goes to the tail; only the first one is
        // kept.
        if (runner_response_) return false;
        // The stored text is the payload after the marker with line ends removed; the session
        // parses it later.
        runner_response_.emplace(payload);
        return true;
    }
    std::string id;
    if (value.is_object()) {
        if (const auto it = value.find("id"); it != value.end() && it->is_string())
            id = it->get<std::string>();
    }
    // Any other frame is answered with its string id if it has one and with its type text, which
    // is empty when the type is missing or not a string.
    answer_error(std::move(id), kUnsupportedFramePrefix +
                                    (type_is_text ? type->get<std::string>() : std::string()));
    return true;
}

}  // namespace vornu
