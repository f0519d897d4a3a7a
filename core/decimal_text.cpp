#include "core/decimal_text.h"

#include <charconv>

namespace vornu {

std::string plain_decimal_text(double value) {
    // Fixed notation of the smallest subnormal needs about 330 characters.
    char buffer[400];
    // Without a precision, to_chars gives the shortest round-trip digits.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "nan";
    return std::string(buffer, end);
}

}  // namespace vornu
