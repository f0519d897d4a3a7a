#include "node/node_log_tail.h"

#include <cstdint>
#include <fstream>

#include "core/config/runtime_paths.h"
#include "core/utf8.h"

namespace vornu {
namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The start of the last `max_chars` code points of valid UTF-8 text.
size_t tail_start(const std::string& text, size_t max_chars) {
    size_t at = text.size();
    for (size_t taken = 0; taken < max_chars && at > 0; ++taken) {
        --at;
        while (at > 0 && is_continuation(text[at]))
            --at;
    }
    return at;
}

}  // namespace

std::string read_log_tail(const std::filesystem::path& file, size_t max_chars) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    // Every code point takes at most 4 bytes, and an invalid byte becomes one
    // U+FFFD, so the last 4 * max_chars bytes hold the tail; 3 more let the
    // cut fall before a whole character.
    const uint64_t wanted = 4 * static_cast<uint64_t>(max_chars) + 3;
    const uint64_t start =
        static_cast<uint64_t>(size) > wanted ? static_cast<uint64_t>(size) - wanted : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(static_cast<size_t>(static_cast<uint64_t>(size) - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    size_t skip = 0;
    if (start > 0) {
        // The cut may fall inside a character: drop its trailing bytes.
        while (skip < 3 && skip < bytes.size() && is_continuation(bytes[skip]))
            ++skip;
    }
    const std::string text = to_utf8_lossy(std::string_view(bytes).substr(skip));
    return text.substr(tail_start(text, max_chars));
}

std::string read_node_log_tail() {
    auto paths = build_runtime_paths(true);
    if (!paths) return {};
    return read_log_tail(paths->logFile, NODE_LOG_TAIL_CHARS);
}

}  // namespace vornu
