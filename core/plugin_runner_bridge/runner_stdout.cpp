/*
 * Scans runner stdout chunk by chunk for reply objects and keeps everything else as the bounded
 * tail. Outside a candidate, append_runner_stdout looks for the marker; inside one, it hands bytes
 * to feed_candidate. feed_candidate tracks strings, escapes and brace depth until the object
 * closes or a newline breaks it, and close_candidate then accepts a parsable reply or sends the
 * bytes to the tail. After the stream, extract_bridge_response_json searches the tail for a reply
 * written across lines.
 */
#include "core/plugin_runner_bridge/runner_stdout.h"

#include <algorithm>

#include "core/plugin_runner_bridge/bridge_response.h"
#include "core/utf8.h"

namespace vornu {
namespace {

void to_tail(RunnerStdoutAccumulator& acc, std::string_view bytes) {
    append_bounded_tail(acc.tail, bytes, RUNNER_OUTPUT_TAIL_MAX);
}

void close_candidate(RunnerStdoutAccumulator& acc, bool completed) {
    std::string candidate = std::move(*acc.candidate);
    acc.candidate.reset();
    // A candidate cut by a newline, holding invalid UTF-8 or not parsing as a reply becomes
    // ordinary output.
    if (completed && is_valid_utf8(candidate) && parse_bridge_response(candidate).ok()) {
        // Only the last reply counts; an earlier one becomes ordinary output.
        if (acc.reply) to_tail(acc, *acc.reply);
        acc.reply = std::move(candidate);
        return;
    }
    to_tail(acc, candidate);
}

// Feeds bytes from `p` into the open candidate; returns the position after
// the last byte taken.
size_t feed_candidate(RunnerStdoutAccumulator& acc, std::string_view work, size_t p) {
    while (p < work.size()) {
        const char c = work[p++];
        acc.candidate->push_back(c);
        // A newline ends the candidate even inside a string, since a reply found in the stream
        // lies on one line.
        if (c == '\n') {
            close_candidate(acc, false);
            return p;
        }
        if (acc.in_string) {
            if (acc.escape) {
                acc.escape = false;
            } else if (c == '"') {
                acc.in_string = false;
            } else if (c == '\\') {
                acc.escape = true;
            }
        } else if (c == '"') {
            acc.in_string = true;
        } else if (c == '{') {
            acc.seen_brace = true;
            // Depth stops at SIZE_MAX instead of wrapping to zero.
            if (acc.depth < SIZE_MAX) ++acc.depth;
        } else if (c == '}') {
            const size_t before = acc.depth;
            if (acc.depth > 0) --acc.depth;
            // Example: for {"ok":{}} the depth goes 1, 2, then 1 at the inner '}'; the last '}'
            // arrives with depth 1 and closes the candidate.
            if (before <= 1 && acc.seen_brace) {
                close_candidate(acc, true);
                return p;
            }
        }
    }
    return p;
}

}  // namespace

void append_runner_stdout(RunnerStdoutAccumulator& acc, std::string_view chunk) {
    if (chunk.empty()) return;
    std::string joined;
    std::string_view work = chunk;
    if (!acc.held_back.empty()) {
        // Held-back bytes go in front of the new chunk, so a marker split as {"o and k" is found
        // whole.
        joined = std::move(acc.held_back) + std::string(chunk);
        acc.held_back.clear();
        work = joined;
    }
    size_t p = 0;
    while (p < work.size()) {
        if (acc.candidate) {
            p = feed_candidate(acc, work, p);
            continue;
        }
        const size_t q = work.find(BRIDGE_REPLY_MARKER, p);
        if (q == std::string_view::npos) {
            const size_t remaining = work.size() - p;
            // Example: 10 remaining bytes without a marker send the first 6 to the tail and hold
            // back 4, one fewer than the 5-byte marker.
            const size_t keep = std::min(RUNNER_HELD_BACK_MAX, remaining);
            to_tail(acc, work.substr(p, remaining - keep));
            acc.held_back.assign(work.substr(work.size() - keep));
            return;
        }
        to_tail(acc, work.substr(p, q - p));
        acc.candidate.emplace();
        acc.depth = 0;
        acc.in_string = false;
        acc.escape = false;
        acc.seen_brace = false;
        // p stays at the marker, so the next pass feeds it into the new candidate as its first
        // bytes.
        p = q;
    }
}

RunnerStdout finish_runner_stdout(RunnerStdoutAccumulator acc) {
    if (acc.candidate) to_tail(acc, *acc.candidate);
    // The held-back bytes go last, so the tail keeps the output's order.
    to_tail(acc, acc.held_back);
    return RunnerStdout{std::move(acc.tail), std::move(acc.reply)};
}

std::string extract_bridge_response_json(const std::optional<std::string>& reply,
                                         std::string_view stdout_tail) {
    if (reply) return *reply;
    // The lossy conversion lets the search run on output that is not valid UTF-8.
    const std::string text = to_utf8_lossy(stdout_tail);
    std::optional<std::pair<size_t, size_t>> best;  // start, end
    size_t from = 0;
    while (true) {
        const size_t at = text.find(BRIDGE_REPLY_MARKER, from);
        if (at == std::string::npos) break;
        from = at + BRIDGE_REPLY_MARKER.size();
        const auto end = json_object_extent(text, at);
        if (!end) continue;
        if (!parse_bridge_response(std::string_view(text).substr(at, *end - at)).ok()) continue;
        // A later object that ends no earlier wins; one nested in an earlier never does.
        if (!best || *end >= best->second) best.emplace(at, *end);
    }
    if (best) return text.substr(best->first, best->second - best->first);
    return text;
}

}  // namespace vornu
