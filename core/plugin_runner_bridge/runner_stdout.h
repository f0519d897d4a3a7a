// Finding the runner's reply in its standard output.
//
// The runner's output is read in chunks; the reply is one JSON object that
// starts with the bytes {"ok" and lies on one line, anywhere in the output.
// The accumulator searches for it as the chunks arrive (a marker split across
// two reads is still found), keeps the last valid reply, and keeps the rest of
// the output as a bounded tail for error texts. After the run,
// extract_bridge_response_json falls back to searching the tail for a reply
// written across several lines. Each accumulator belongs to one reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/plugin_runner_bridge/bounded_tail.h"

namespace vornu {

inline constexpr std::string_view BRIDGE_REPLY_MARKER = "{\"ok\"";
// At most this many bytes at the end of a chunk wait for the next one.
inline constexpr size_t RUNNER_HELD_BACK_MAX = 4;
inline constexpr size_t RUNNER_READ_SIZE = 8192;

struct RunnerStdoutAccumulator {
    std::string tail;  // the ordinary output, at most RUNNER_OUTPUT_TAIL_MAX bytes
    std::string held_back;
    std::optional<std::string> candidate;
    size_t depth = 0;
    bool in_string = false;
    bool escape = false;
    bool seen_brace = false;
    std::optional<std::string> reply;  // the last accepted reply object
};

struct RunnerStdout {
    std::string tail;
    std::optional<std::string> reply;
};

void append_runner_stdout(RunnerStdoutAccumulator& accumulator, std::string_view chunk);
// At end of stream: an open candidate and the held-back bytes join the tail.
RunnerStdout finish_runner_stdout(RunnerStdoutAccumulator accumulator);

// The reply text: the accepted reply, else the reply object in the tail that
// ends last, else the whole tail as text.
std::string extract_bridge_response_json(const std::optional<std::string>& reply,
                                         std::string_view stdout_tail);

}  // namespace vornu
