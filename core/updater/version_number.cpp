#include "core/updater/version_number.h"

#include <charconv>
#include <string>

#include "core/trim_unicode.h"

namespace vornu {

int64_t version_to_number(std::string_view version) {
    std::string undotted;
    for (const char c : version)
        if (c != '.') undotted += c;

    // Trailing white space cannot reach the digit run, so trimming both ends
    // is the same as skipping the leading white space.
    std::string_view text = trim_unicode_space(undotted);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0) return 0;

    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    if (error != std::errc() || end != text.data() + digits) return 0;
    return negative ? -value : value;
}

}  // namespace vornu
