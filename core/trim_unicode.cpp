/*
 * Trims by decoding UTF-8 forward from the start and backward from the end. It stops at the first
 * character that is not white space or not well formed; the backward step looks for a sequence of
 * one to three bytes ending exactly at the current end.
 */
#include "core/trim_unicode.h"

#include <cstdint>
#include <optional>

namespace vornu {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `pos` and its length, when it is a well-formed
// sequence of at most three bytes (every White_Space character fits in three).
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
    const size_t rest = text.size() - pos;
    // A lead below 0xC2 and a three-byte value below 0x800 would be overlong forms, so both are
    // refused. C2 A0 decodes to 0xA0, and E3 80 80 decodes to 0x3000.
    if ((lead & 0xE0) == 0xC0 && lead >= 0xC2 && rest >= 2 && (byte(pos + 1) & 0xC0) == 0x80)
        return std::pair<char32_t, size_t>{((lead & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu), 2};
    if ((lead & 0xF0) == 0xE0 && rest >= 3 && (byte(pos + 1) & 0xC0) == 0x80 &&
        (byte(pos + 2) & 0xC0) == 0x80) {
        const char32_t c =
            ((lead & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
        if (c >= 0x800) return std::pair<char32_t, size_t>{c, 3};
    }
    return std::nullopt;
}

// Length of the white-space character ending just before `end`, or 0.
size_t white_space_before(std::string_view text, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const auto decoded = decode_at(text, end - len);
        // The first length whose sequence starts len bytes back and ends exactly at `end` decides,
        // and a well-formed character there that is not space stops trimming. For "x" followed by
        // E3 80 80, lengths 1 and 2 start on continuation bytes and fail, while length 3 gives
        // 0x3000, so the result is 3.
        if (decoded && decoded->second == len) return is_white_space(decoded->first) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->first)) break;
        begin += decoded->second;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t len = white_space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::string trimmed_unicode(std::string_view text) {
    return std::string(trim_unicode_space(text));
}

size_t unicode_space_length_at(std::string_view text, size_t pos) {
    // A position at or past the end has no character, so 0.
    if (pos >= text.size()) return 0;
    const auto decoded = decode_at(text, pos);
    return decoded && is_white_space(decoded->first) ? decoded->second : 0;
}

}  // namespace vornu
