/*
 * Keeps the last bytes of a runner stream and turns them into text.
 */
#include "core/plugin_runner_bridge/bounded_tail.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace vornu {

void append_bounded_tail(std::string& tail, std::string_view bytes, size_t max) {
    if (max == 0 || bytes.empty()) return;
    if (bytes.size() >= max) {
        tail.assign(bytes.substr(bytes.size() - max));
        return;
    }
    // Example with max 65536: a 60000-byte tail plus 10000 new bytes first drops the oldest 4464
    // bytes.
    if (tail.size() + bytes.size() > max) tail.erase(0, tail.size() + bytes.size() - max);
    tail.append(bytes);
}

std::string bounded_tail_text(std::string_view bytes, size_t max) {
    if (bytes.size() > max) {
        return fmt::format("[truncated to last {} bytes] ", max) +
               to_utf8_lossy(bytes.substr(bytes.size() - max));
    }
    return to_utf8_lossy(bytes);
}

}  // namespace vornu
