/*
 * Appends output pieces to a bounded ring and joins them back into one text. Pushes run under the
 * caller's lock, while reading takes the lock itself.
 */
#include "node/workers/tool_runs/cli_output_ring.h"

namespace vornu {

void push_cli_output_line(CliOutputLines& lines, std::string_view piece) {
    if (lines.size() >= CLI_OUTPUT_RING_LINES) lines.pop_front();
    std::string entry;
    entry.reserve(piece.size() + 1);
    entry.append(piece);
    entry.push_back('\n');
    lines.push_back(std::move(entry));
}

std::string cli_output_text(CliOutputRing& ring) {
    auto lines = ring.lock();
    if (lines.poisoned()) return {};
    std::string text;
    for (const auto& entry : *lines)
        text += entry;
    return text;
}

}  // namespace vornu
