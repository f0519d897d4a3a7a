/*
 * Cuts each fed chunk at its newlines and passes complete lines on, carrying a trailing partial
 * line in pending_ until a later newline or finish().
 */
#include "core/process/line_splitter.h"

namespace vornu {

void LineSplitter::feed(std::string_view chunk) {
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
        // With nothing carried over, the line is passed as a view into the chunk, without copying.
        if (pending_.empty()) {
            on_line_(chunk.substr(start, nl - start));
        } else {
            pending_.append(chunk.substr(start, nl - start));
            on_line_(pending_);
            pending_.clear();
        }
        start = nl + 1;
    }
    pending_.append(chunk.substr(start));
}

void LineSplitter::finish() {
    if (pending_.empty()) return;
    on_line_(pending_);
    pending_.clear();
}

}  // namespace vornu
