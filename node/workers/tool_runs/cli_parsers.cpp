/*
 * Reads progress out of one piece of a tool's console output. It handles four shapes: key=value
 * frame, time and speed fields; a number before a percent sign with a pass counter; a
 * frames-per-second figure in parentheses; and a JSON object after a "STATUS:" marker. The shared
 * number readers accept a leading prefix and all finish through std::from_chars. Each parser
 * answers 0 for a piece it cannot read.
 */
#include "node/workers/tool_runs/cli_parsers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view skip_leading_space(std::string_view text) {
    size_t pos = 0;
    while (size_t len = unicode_space_length_at(text, pos))
        pos += len;
    return text.substr(pos);
}

int64_t round_to_int64(double value) {
    // NaN gives 0, and values past the int64 range clamp to its ends instead of overflowing the
    // cast. For example, 2.5 rounds to 3 and -2.5 to -3.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    if (rounded >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (rounded <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

// Hours, minutes and whole seconds of "h:m:s.cc"; 0 unless exactly three parts.
double time_position_seconds(const std::string& text) {
    if (text.empty()) return 0;
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
        const size_t colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // For "01:02:03.50", each part is read by parse_leading_int, giving 3600 + 120 + 3 = 3723.
    // "50.5" has one part and gives 0.
    if (parts.size() != 3) return 0;
    const auto part = [](std::string_view p) { return parse_leading_int(p).value_or(0); };
    return static_cast<double>(part(parts[0]) * 3600 + part(parts[1]) * 60 + part(parts[2]));
}

}  // namespace

std::optional<double> parse_whole_decimal(std::string_view text) {
    // std::from_chars rejects a leading '+', so it is dropped first, but "+-1" keeps it and fails.
    // Trailing text also fails, so "1.5x" gives none.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string cli_value_after_key(std::string_view piece, std::string_view key) {
    const size_t found = piece.find(key);
    if (found == std::string_view::npos) return {};
    // In "frame=  120 fps=30" with key "frame", the '=' is skipped, then the spaces, giving "120".
    // Only the first match of the key is used, and a key at the piece's end gives "".
    size_t pos = found + key.size();
    if (pos >= piece.size()) return {};
    // Skip one character, all of its bytes.
    ++pos;
    while (pos < piece.size() && (static_cast<unsigned char>(piece[pos]) & 0xC0) == 0x80)
        ++pos;
    while (pos < piece.size() && piece[pos] == ' ')
        ++pos;
    const size_t end = piece.find(' ', pos);
    return std::string(piece.substr(pos, end == std::string_view::npos ? end : end - pos));
}

std::optional<int64_t> parse_leading_int(std::string_view text) {
    text = skip_leading_space(text);
    std::string number;
    // '+' is dropped and '-' kept because from_chars accepts only a minus sign. Only ASCII digits
    // count, and a value beyond int64 makes from_chars fail. So "  42abc" gives 42, while "-"
    // gives none.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') number.push_back('-');
        text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits]))
        ++digits;
    if (digits == 0) return std::nullopt;
    number.append(text.substr(0, digits));
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<double> parse_leading_float(std::string_view text) {
    text = skip_leading_space(text);
    // Takes the longest prefix made of a sign, digits, an optional fraction, and an exponent only
    // when it has digits. "1.5e" reads as 1.5, "3." as 3 once the dot is cut, and ".5" as none
    // because an integer digit is required.
    size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t int_start = pos;
    while (pos < text.size() && is_digit(text[pos]))
        ++pos;
    if (pos == int_start) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos]))
            ++pos;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        size_t exp = pos + 1;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
        const size_t exp_digits = exp;
        while (exp < text.size() && is_digit(text[exp]))
            ++exp;
        if (exp > exp_digits) pos = exp;
    }
    std::string number(text.substr(0, pos));
    if (number.back() == '.') number.pop_back();
    return parse_whole_decimal(number);
}

double to_two_decimals(double value) {
    // Rounds by formatting to two decimals and reading the text back, so 33.3333 gives 33.33.
    return parse_whole_decimal(fmt::format("{:.2f}", value)).value_or(0);
}

double parse_ffmpeg_percentage(std::string_view piece, const ProgressMediaInfo& info) {
    if (piece.size() < 6) return 0;
    const std::string frame_text = cli_value_after_key(piece, "frame");
    const double t = time_position_seconds(cli_value_after_key(piece, "time"));

    double duration = 0;
    // A positive durationText wins over duration. Duration, total frames and frame rate are all
    // rounded up, so 59.2 seconds counts as 60.
    const auto from_text =
        info.durationText ? parse_leading_float(*info.durationText) : std::nullopt;
    if (from_text && *from_text > 0) {
        duration = *from_text;
    } else if (info.duration) {
        duration = *info.duration;
    }
    duration = std::ceil(duration);
    const double frames = std::ceil(info.totalFrames);
    const double rate = info.frameRate ? std::ceil(*info.frameRate) : 0;

    double p = 0;
    const auto frame = parse_leading_int(frame_text);
    if (frame && *frame > 0) {
        if (frames > 0) {
            p = static_cast<double>(*frame) / frames * 100;
        } else if (rate > 0 && duration > 0) {
            p = static_cast<double>(*frame) / (rate * duration) * 100;
        }
    }
    if (t > 0 && duration > 0) {
        const double q = t / duration * 100;
        // Time progress replaces frame progress when the latter is over 100, zero, or below three
        // quarters of it. Frame 300 of 1000 gives 30 and time 00:00:50 of 100 seconds gives 50;
        // since 30 < 37.5, 50 is kept.
        if (p > 100 || p == 0 || (q <= 100 && p < 0.75 * q)) p = q;
    }
    if (std::isnan(p)) return 0;
    return std::max(to_two_decimals(p), 0.0);
}

int64_t parse_ffmpeg_fps_from_speed(std::string_view piece, std::optional<double> frame_rate) {
    // The negated test also refuses NaN. Speed "1.5x" at frame rate 24 gives 36.
    if (!frame_rate || !(*frame_rate > 0)) return 0;
    std::string speed = cli_value_after_key(piece, "speed");
    if (speed.empty()) return 0;
    if (speed.back() == 'x' || speed.back() == 'X') speed.pop_back();
    const auto factor = parse_leading_float(speed);
    if (!factor || !(*factor > 0)) return 0;
    return round_to_int64(*frame_rate * *factor);
}

double parse_handbrake_percentage(std::string_view piece, int task) {
    const size_t pos = piece.find('%');
    if (pos == std::string_view::npos) return 0;
    // The number is the six bytes before '%', with a digit five bytes back. In "... 45.67 %" they
    // are "45.67 ", trimmed to 45.67. A slice cut inside a multibyte character fails UTF-8
    // validation and gives 0.
    if (piece.size() < 6 || pos < 6 || !is_digit(piece[pos - 5])) return 0;
    const std::string_view bytes = piece.substr(pos - 6, 6);
    const std::string_view text = is_valid_utf8(bytes) ? bytes : std::string_view();
    const auto value = parse_whole_decimal(trim_unicode_space(text));
    if (!value || !(*value > 0)) return 0;
    // Pass 1 fills the first half and pass 2 the second, so 45.67 becomes 22.835 or 72.835. Any
    // other task returns the value unscaled and unrounded.
    if (task == 1) return *value * 0.5;
    if (task == 2) return *value * 0.5 + 50;
    return *value;
}

int64_t parse_handbrake_fps(std::string_view piece) {
    const size_t open = piece.find('(');
    if (open == std::string_view::npos || piece.find("fps") == std::string_view::npos) return 0;
    const size_t fps = piece.find("fps", open + 1);
    if (fps == std::string_view::npos) return 0;
    // Reads the whole number between the first '(' and the next "fps", so "(24.50 fps, avg 30
    // fps)" gives 24.
    return parse_leading_int(trim_unicode_space(piece.substr(open + 1, fps - open - 1)))
        .value_or(0);
}

double parse_editready_progress(std::string_view piece) {
    constexpr std::string_view kMarker = "STATUS:";
    const size_t marker = piece.find(kMarker);
    if (marker == std::string_view::npos) return 0;
    std::string_view part = piece.substr(marker + kMarker.size());
    // Only the text up to a second marker is parsed. With exceptions off, bad JSON comes back
    // discarded instead of throwing.
    part = part.substr(0, part.find(kMarker));
    if (part.empty()) return 0;
    const Json status = Json::parse(part, nullptr, false);
    if (status.is_discarded() || !status.is_object()) return 0;
    const auto found = status.find("progress");
    double progress = 0;
    if (found != status.end()) {
        if (found->is_number()) {
            progress = found->get<double>();
        } else if (found->is_string()) {
            progress = parse_leading_float(found->get<std::string>()).value_or(0);
        }
    }
    // progress is a fraction, given as a number or as text, so 0.4567 becomes 45.67.
    const double percentage = to_two_decimals(progress * 100);
    return std::isnan(percentage) ? 0 : percentage;
}

}  // namespace vornu
