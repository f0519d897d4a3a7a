// Progress read from a media tool's output: a percentage and a frames-per-
// second figure per piece, for ffmpeg, HandBrakeCLI and "editready".
//
// A piece is whatever one read of the tool's pipe delivered (part of a line,
// a line or several), so each parser searches the piece and takes the first
// match of each key. Pure functions: no state, never fail, 0 when a piece
// carries nothing they recognise; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornu {

// What the ffmpeg percentage knows about the source file.
struct ProgressMediaInfo {
    double totalFrames = 0;  // frames of the first stream; 0 when unknown
    std::optional<double> frameRate;
    std::optional<std::string> durationText;  // seconds, as the container reports them
    std::optional<double> duration;           // seconds, from the file record
};

// The word after `key` and the one character that follows it (the "=" of an
// ffmpeg status field), blanks skipped: "frame= 120 fps" gives "120".
std::string cli_value_after_key(std::string_view piece, std::string_view key);

// Leading white space, an optional sign, then the leading run of digits;
// none without a digit or beyond 64 bits.
std::optional<int64_t> parse_leading_int(std::string_view text);

// Leading white space, then the longest leading decimal number with an
// optional exponent; none when the text does not start with one.
std::optional<double> parse_leading_float(std::string_view text);

// A decimal number making up the whole text (an optional sign, no blanks).
std::optional<double> parse_whole_decimal(std::string_view text);

// The number written with two decimals and read back (12.345678 gives 12.35).
double to_two_decimals(double value);

// From the frame number against the frame count (or rate x duration),
// replaced by the time position against the duration when that is more
// plausible. A frame number with no known scale gives 0 (then only the
// time-based value counts).
double parse_ffmpeg_percentage(std::string_view piece, const ProgressMediaInfo& info);

// The source frame rate times ffmpeg's speed factor, rounded.
int64_t parse_ffmpeg_fps_from_speed(std::string_view piece, std::optional<double> frame_rate);

// The percentage before "%", weighted by the task number HandBrake reports
// ("task 1 of 2" covers 0-50, "task 2 of 2" 50-100; any other task: as read).
double parse_handbrake_percentage(std::string_view piece, int task);

// The current rate in the parentheses before "fps".
int64_t parse_handbrake_fps(std::string_view piece);

// The "progress" (0-1) of the JSON after "STATUS:", as a percentage.
double parse_editready_progress(std::string_view piece);

}  // namespace vornu
