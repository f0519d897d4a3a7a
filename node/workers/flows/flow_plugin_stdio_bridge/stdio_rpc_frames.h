// The line-framed call protocol between the node and a plugin runner that
// runs one flow plugin: frame lines, their records, and the reading of the
// runner's standard output.
//
// A frame is one line starting at its first byte with STDIO_RPC_MARKER,
// followed by one JSON value. The runner's request frames are handed to a
// request starter (the session starts one thread per request); the first
// "runnerResponse" frame is kept for the session; process events go to the
// process tracker; every other frame is answered with an error. Output that
// is not a frame is kept only as a bounded tail. A reader belongs to one
// thread (the session's stdout reader); the writer is shared by that reader,
// the session and every request thread, and writes one whole line at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/plugin_runner_bridge/bounded_tail.h"
#include "core/result.h"
#include "node/interfaces/interfaces.h"

namespace vornu {

inline constexpr std::string_view STDIO_RPC_MARKER = "@@VORNU_STDIO_RPC@@";
// An unfinished line that is not a frame is flushed to the tail at this size,
// keeping its last marker-length-minus-one bytes (a marker cannot start there).
inline constexpr size_t STDIO_RPC_LINE_FLUSH = RUNNER_OUTPUT_TAIL_MAX + 1;
inline constexpr size_t STDIO_RPC_LINE_KEPT = STDIO_RPC_MARKER.size() - 1;

inline constexpr const char* kInvalidFramePrefix = "Invalid Vask plugin bridge request frame: ";
inline constexpr const char* kUnsupportedFramePrefix =
    "Unsupported Vask plugin bridge frame type: ";

struct StdioRpcResponse {
    std::string id;
    bool ok = false;
    Json value;         // sent when ok
    std::string error;  // sent when not ok
};

// "<marker>{compact JSON}\n" for a response, and for the run's first frame.
std::string stdio_rpc_response_line(const StdioRpcResponse& response);
std::string stdio_rpc_runner_request_line(const Json& request);

// The runner's standard input: each line is written whole under one lock.
class StdioRpcWriter {
  public:
    using WriteFn = std::function<Status(std::string_view)>;
    explicit StdioRpcWriter(WriteFn write) : write_(std::move(write)) {}
    Status write_line(std::string_view line);

  private:
    std::mutex lock_;
    WriteFn write_;
};

// Failures are returned; callers drop them (the runner has gone).
Status write_stdio_rpc_response(StdioRpcWriter& writer, const StdioRpcResponse& response);

// Takes one valid request; an error means its thread could not be started.
using StdioRpcRequestStarter = std::function<Status(StdioRpcRequest)>;

class StdioRpcStdoutReader {
  public:
    StdioRpcStdoutReader(std::shared_ptr<StdioRpcWriter> writer, StdioRpcRequestStarter start)
        : writer_(std::move(writer)), start_(std::move(start)) {}

    // split_runner_stdout_lines: every finished line is read as a frame or
    // goes to the tail.
    void feed(std::string_view chunk);
    // At end of stream: the unfinished line is read as a last line.
    void finish();

    // parse_stdio_rpc_frame: true when the line (line end included) was
    // taken as a frame.
    bool parse_frame(std::string_view line);

    const std::string& tail() const { return tail_; }
    const std::optional<std::string>& runner_response() const { return runner_response_; }
    std::string take_tail() { return std::move(tail_); }
    std::optional<std::string> take_runner_response() { return std::move(runner_response_); }

  private:
    void answer_error(std::string id, std::string error);

    std::shared_ptr<StdioRpcWriter> writer_;
    StdioRpcRequestStarter start_;
    std::string line_;
    std::string tail_;
    std::optional<std::string> runner_response_;
};

}  // namespace vornu
