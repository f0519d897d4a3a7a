/*
 * Splits a runner's standard output into lines byte by byte. A finished line goes to the stdout
 * accumulator unless it holds the marker followed by readable JSON, in which case the text before
 * the marker is still output and the JSON is an event. Events that parse_bridge_event consumes
 * never reach the handler.
 */
#include "core/plugin_runner_bridge/bridge_events.h"

#include "core/proc_info/proc_info_tracker.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {

void BridgeEventSplitter::append(std::string_view chunk) {
    for (const char c : chunk) {
        line_.push_back(c);
        if (c == '\n') {
            handle_line(line_);
            line_.clear();
            line_has_marker_ = false;
            continue;
        }
        // A marker can only newly appear ending at the byte just added.
        if (!line_has_marker_ && line_.size() >= BRIDGE_EVENT_MARKER.size() &&
            std::string_view(line_).substr(line_.size() - BRIDGE_EVENT_MARKER.size()) ==
                BRIDGE_EVENT_MARKER) {
            line_has_marker_ = true;
        }
        const size_t limit = line_has_marker_ ? EVENT_LINE_WITH_MARKER_MAX : EVENT_LINE_MAX;
        if (line_.size() > limit) {
            // An over-long line is flushed as output except for its last 21 bytes, one short of
            // the 22-byte marker, so a marker cut by the flush can still be completed. The kept
            // bytes cannot hold a whole marker, which is why the flag resets.
            const size_t flushed = line_.size() - EVENT_LINE_KEPT_AFTER_FLUSH;
            append_runner_stdout(accumulator_, std::string_view(line_).substr(0, flushed));
            line_.erase(0, flushed);
            line_has_marker_ = false;
        }
    }
}

void BridgeEventSplitter::finish() {
    if (!line_.empty()) handle_line(line_);
    line_.clear();
    line_has_marker_ = false;
}

void BridgeEventSplitter::handle_line(std::string_view line) {
    const size_t at = line.find(BRIDGE_EVENT_MARKER);
    // A line with invalid UTF-8 is never parsed, even when it holds a marker.
    if (at == std::string_view::npos || !is_valid_utf8(line)) {
        append_runner_stdout(accumulator_, line);
        return;
    }
    append_runner_stdout(accumulator_, line.substr(0, at));
    const std::string_view rest = trim_unicode_space(line.substr(at + BRIDGE_EVENT_MARKER.size()));
    Json event;
    try {
        event = Json::parse(rest);
    } catch (const Json::exception&) {
        append_runner_stdout(accumulator_, line.substr(at));
        return;
    }
    if (parse_bridge_event(event)) return;
    if (handler_) handler_(event);
}

}  // namespace vornu
