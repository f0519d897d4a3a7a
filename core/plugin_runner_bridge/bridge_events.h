// Event lines in a runner's standard output.
//
// When a caller wants the runner's events, the runner may print lines holding
// "__VORNU_BRIDGE_EVENT__" followed by one JSON value. Process events update
// the process tracker, other values go to the caller's handler (on the reader
// thread); everything else, unreadable events included, is ordinary output
// for the reply search. Unfinished lines are bounded, so a runner that never
// prints a line feed cannot grow the buffer without end. One splitter belongs
// to one reader.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/plugin_runner_bridge/runner_stdout.h"

namespace vornu {

inline constexpr std::string_view BRIDGE_EVENT_MARKER = "__VORNU_BRIDGE_EVENT__";
inline constexpr size_t EVENT_LINE_MAX = 65536;
inline constexpr size_t EVENT_LINE_WITH_MARKER_MAX = 262144;
inline constexpr size_t EVENT_LINE_KEPT_AFTER_FLUSH = 21;

using BridgeEventHandler = std::function<void(const Json&)>;

class BridgeEventSplitter {
  public:
    BridgeEventSplitter(RunnerStdoutAccumulator& accumulator, BridgeEventHandler handler)
        : accumulator_(accumulator), handler_(std::move(handler)) {}

    // split_bridge_stdout_lines: complete lines go to handle_bridge_event_line.
    void append(std::string_view chunk);
    // At end of stream: the unfinished line is handled as a line.
    void finish();

  private:
    void handle_line(std::string_view line);

    RunnerStdoutAccumulator& accumulator_;
    BridgeEventHandler handler_;
    std::string line_;
    bool line_has_marker_ = false;
};

}  // namespace vornu
