/*
 * Builds the error texts of the record readers. describe_json_value names a found value, using
 * escape_text_for_display for texts and float_text for fractional numbers. The json_* helpers then
 * join that name with an expectation from expect_struct or the header's constants into one
 * message.
 */
#include "core/json_errors.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vornu {
namespace {

// A floating-point number as the reader shows it: the shortest digits that
// read back to the same value, written out in full from 1e-5 up to below 1e16
// (always with a decimal point), in exponent form ("1e16", "1.5e-7") outside.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Zero keeps its sign, so -0.0 and 0.0 stay distinct in messages.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buffer[64];
    // The magnitude in its shortest scientific form, such as "1.5e+00" for 1.5; the sign is put
    // back in front afterwards.
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific)
            .ptr;
    const std::string_view sci(buffer, static_cast<size_t>(end - buffer));
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    // The exponent text keeps its sign and leading zeros, like "+02" or "-07", which stoi reads as
    // 2 and -7.
    const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;    // |v| = digits * 10^k
    std::string text = v < 0 ? "-" : "";
    // Worked cases: 100 has digits "1", kk 3 and k 2, giving "100.0"; 1.5 has digits "15" and kk
    // 1, giving "1.5"; 0.00012 has kk -3, giving "0.00012"; 1.5e-7 has kk -6 and falls through to
    // the exponent form "1.5e-7".
    if (k >= 0 && kk <= 16) {
        text += digits + std::string(static_cast<size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        text += digits.substr(0, static_cast<size_t>(kk)) + "." +
                digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        text += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        // A single digit gets no decimal point in exponent form, so 1e16 prints as "1e16".
        text += digits + "e" + std::to_string(kk - 1);
    } else {
        text += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return text;
}

}  // namespace

std::string escape_text_for_display(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return "string \"" + escape_text_for_display(value.get_ref<const std::string&>()) +
                   "\"";
        case Json::value_t::array:
        case Json::value_t::binary:
            // Binary values are named like arrays, and neither lists its contents.
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::discarded:
            break;
    }
    // Discarded values leave the switch and are named like null.
    return "null";
}

std::string json_missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string json_invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string json_invalid_value(const Json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::string json_invalid_length(size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string expect_struct(std::string_view name) {
    return fmt::format("struct {}", name);
}

std::string expect_struct_elements(std::string_view name, size_t count) {
    return fmt::format("struct {} with {} elements", name, count);
}

}  // namespace vornu
