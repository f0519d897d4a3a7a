/*
 * Reads numbers and codec names out of loosely typed ffprobe JSON, where a value may be a number
 * or numeric text. `json_leading_integer` takes the leading integer of a text or clamps a number
 * into int64. `json_number_as_double` accepts only text that is a number from end to end.
 * `first_codec_name_of_type` gives the codec name of the first stream of a type.
 */
#include "core/file_scanner/json_value_readers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/trim_unicode.h"

namespace vornu {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// "  -42abc" gives -42, while "abc" and a lone "+" give nothing.
std::optional<int64_t> leading_integer_of_text(std::string_view text) {
    // Only the leading side matters: reading stops at the first non-digit.
    text = trim_unicode_space(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0) return std::nullopt;
    // Accumulate negatively so that the smallest value fits.
    int64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = text[i] - '0';
        // This keeps `value * 10 - d` at or above the int64 minimum, so text beyond the int64
        // range gives nothing rather than being clamped. For example, "9223372036854775808"
        // reaches the minimum and is rejected at the positive check below.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

int64_t truncate_double(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> json_leading_integer(const Json& value) {
    if (value.is_string()) return leading_integer_of_text(value.get_ref<const std::string&>());
    if (value.is_number_unsigned()) {
        // Unsigned values above the int64 maximum clamp to it.
        const uint64_t u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return truncate_double(value.get<double>());
    return std::nullopt;
}

std::optional<double> json_number_as_double(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    // from_chars takes a leading "-" but not "+".
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // "+-1" is rejected, since `from_chars` would otherwise read it as -1; "+1.5" gives 1.5.
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    // Any trailing text rejects the value, and nothing is trimmed: "12.5 " gives nothing.
    // Out-of-range text such as "1e400" fails on the error code.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec != std::errc()) return std::nullopt;
    return result;
}

std::optional<std::string> first_codec_name_of_type(const Json& streams,
                                                    std::string_view codec_type) {
    if (!streams.is_array()) return std::nullopt;
    for (const Json& stream : streams) {
        if (!stream.is_object()) continue;
        auto type = stream.find("codec_type");
        if (type == stream.end() || !type->is_string() ||
            type->get_ref<const std::string&>() != codec_type) {
            continue;
        }
        auto name = stream.find("codec_name");
        if (name != stream.end() && name->is_string()) return name->get<std::string>();
        // The first stream of the type decides: if it has no text `codec_name`, the result is
        // empty even when a later stream of that type has one.
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vornu
