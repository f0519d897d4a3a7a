/*
 * Checks and repairs UTF-8 one sequence at a time. valid_sequence_length accepts only well-formed
 * sequences, which rules out overlong forms, surrogates and code points above U+10FFFF. Each
 * public function walks the text with it, and to_utf8_lossy asks invalid_prefix_length how many
 * bytes one U+FFFD replaces.
 */
#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vornu {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t valid_sequence_length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // A second byte below 0xA0 after 0xE0 would encode a code point that fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // 0xF0 needs at least 0x90 to avoid overlong forms, and 0xF4 at most 0x8F to stay at or
        // below U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal prefix of an invalid sequence (replaced by one U+FFFD):
// a valid lead byte followed by the continuation bytes it may take, stopping at
// the first byte that cannot follow.
size_t invalid_prefix_length(std::string_view s, size_t i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t want;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        want = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        want = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        want = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or 0xF5 and above is replaced on its own.
        return 1;
    }
    size_t k = 1;
    // For bytes E2 82 41, E2 wants 3 bytes, 82 fits and 41 does not, so k is 2. One U+FFFD covers
    // E2 82, and 41 is then kept as "A".
    while (k < want && i + k < s.size()) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++k;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = valid_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // These three bytes are U+FFFD encoded in UTF-8.
            out.append("\xEF\xBF\xBD");
            i += invalid_prefix_length(bytes, i);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    size_t end = 0;
    while (end < text.size()) {
        // Taking at least 1 moves an invalid byte forward alone. For "a" followed by C3 A9 and
        // max_bytes 2, "a" fits, but 1 + 2 > 2 stops the loop, giving "a".
        const size_t n = std::max<size_t>(valid_sequence_length(text, end), 1);
        if (end + n > max_bytes) break;
        end += n;
    }
    return text.substr(0, end);
}

std::string path_text(const std::filesystem::path& path) {
    // The native byte form is decoded, so a file name that is not UTF-8 still yields readable
    // text.
    return to_utf8_lossy(path.native());
}

std::string to_utf8_lossy(std::string&& bytes) {
    // Valid input is moved out without a copy; only invalid input is rebuilt through the view
    // overload.
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return to_utf8_lossy(std::string_view(bytes));
}

}  // namespace vornu
