/*
 * Tests the text parsers that turn pieces of ffmpeg, HandBrakeCLI and EditReady output into
 * progress percentages and frame rates. Table tests pin the shared helpers on hand-made pieces:
 * the value after a key, leading integers and floats, and rounding to two decimals. They also pin
 * each tool's parser the same way. A last test spawns the real tools on a generated clip and reads
 * their output in pieces of at most 4096 bytes, as the runner does. It checks that readings never
 * fall and that a rate appears.
 */
#include "node/workers/tool_runs/cli_parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// A status piece as ffmpeg writes it, with padded fields and trailing blanks and "\r"; values are
// read up to the next blank.
constexpr const char* kStatus =
    "frame=  120 fps= 59 q=28.0 size=     512kB time=00:00:04.80 bitrate= 873.8kbits/s "
    "speed=2.37x    \r";

TEST(CliTextHelpers, ValueAfterKeyAndLeadingNumbers) {
    struct ValueCase {
        std::string piece;
        std::string key;
        std::string value;
    };
    // A key with no "=", or only blanks after it, gives an empty value, as does a key that is
    // absent. The first match wins, even inside "keyframe", so "frame" reads "9".
    const ValueCase values[] = {
        {kStatus, "frame", "120"},
        {kStatus, "fps", "59"},
        {kStatus, "time", "00:00:04.80"},
        {kStatus, "speed", "2.37x"},
        {kStatus, "bitrate", "873.8kbits/s"},
        {kStatus, "missing", ""},
        {"frame", "frame", ""},
        {"frame=", "frame", ""},
        {"frame=   ", "frame", ""},
        {"keyframe=9 frame=1", "frame", "9"},  // inside a longer word too
        {"speed=1x\tx y", "speed", "1x\tx"},   // only blanks end the value
        {"a\xC3\xA9"
         "5 b",
         "a", "5"},  // the skipped character is whole
    };
    for (const auto& c : values) {
        EXPECT_EQ(cli_value_after_key(c.piece, c.key), c.value) << c.piece << " / " << c.key;
    }

    // Leading blanks and one sign are accepted, and digits are read up to the first non-digit, so
    // "04.52" gives 4. A sign with no digits, no digits at all, or a value past the int64 range
    // gives nullopt. Both int64 limits parse exactly.
    const std::pair<std::string, std::optional<int64_t>> ints[] = {
        {"25", 25},
        {"04.52", 4},
        {"-12abc", -12},
        {" +7", 7},
        {"\t 8x", 8},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& [text, value] : ints) {
        EXPECT_EQ(parse_leading_int(text), value) << text;
    }

    // At least one digit must come before the point, so ".5" gives nullopt. A dangling "e" is
    // ignored ("3e" gives 3), and an exponent may carry its own sign ("7E+1" gives 70). Two signs
    // in a row give nullopt.
    const std::pair<std::string, std::optional<double>> floats[] = {
        {"1.51x", 1.51}, {"N/A", std::nullopt}, {" -2.5e2s", -250.0},  {"3e", 3.0},
        {"4.", 4.0},     {"+0.5", 0.5},         {".5", std::nullopt},  {"", std::nullopt},
        {"7E+1", 70.0},  {"1e-2x", 0.01},       {"+-1", std::nullopt},
    };
    for (const auto& [text, value] : floats) {
        EXPECT_EQ(parse_leading_float(text), value) << text;
    }

    // Rounds to the nearest hundredth: 12.345678 becomes 12.35, and -0.004 becomes zero.
    EXPECT_EQ(to_two_decimals(12.345678), 12.35);
    EXPECT_EQ(to_two_decimals(-0.004), 0.0);
}

// The frame share is frame over total frames; the time share is seconds over duration. Seconds are
// read as whole numbers, so "00:00:02.50" counts 2 s and 2 / 10 gives 20 when 240 / 100 frames
// would pass 100. With durationText "N/A" or "0" the duration 100 is used: 40 s gives 40 when the
// frame share is 10, but 350 frames give 35, close to 40, which is kept. durationText wins over
// duration, so in the "duration text raised" case 50 s gives 50, not a share of 7. With no frame
// total, a known duration still gives the time share, 30 / 100 = 30.
TEST(ParseFfmpegPercentage, FrameShareCorrectedByTimePosition) {
    const auto piece = [](const std::string& frame, const std::string& time) {
        return "frame=" + frame + " fps=30 q=28.0 size=1kB time=" + time + " speed=1x";
    };
    // A total of 240 frames: 120 frames give 50.
    ProgressMediaInfo frames240;
    frames240.totalFrames = 240;
    // No frame count, only rate and duration, to derive the frame total from.
    ProgressMediaInfo rate_and_duration;
    rate_and_duration.frameRate = 29.97;
    rate_and_duration.duration = 8;
    ProgressMediaInfo frames100_duration10;
    frames100_duration10.totalFrames = 100;
    frames100_duration10.duration = 10;
    ProgressMediaInfo duration_text_na;
    duration_text_na.totalFrames = 1000;
    duration_text_na.durationText = "N/A";
    duration_text_na.duration = 100;
    ProgressMediaInfo duration_text_zero = duration_text_na;
    duration_text_zero.durationText = "0";
    ProgressMediaInfo duration_text;
    duration_text.totalFrames = 1000;
    duration_text.durationText = "99.2";  // raised to 100
    duration_text.duration = 7;
    ProgressMediaInfo no_scale;
    ProgressMediaInfo duration_only;
    duration_only.duration = 100;

    struct Case {
        std::string name;
        std::string piece;
        ProgressMediaInfo info;
        double percentage;
    };
    const Case cases[] = {
        {"frame share", piece("120", "00:00:00.00"), frames240, 50},
        {"rate x duration", piece("120", "N/A"), rate_and_duration, 50},
        {"above 100 takes time", piece("240", "00:00:02.50"), frames100_duration10, 20},
        {"far behind time takes time", piece("100", "00:00:40.00"), duration_text_na, 40},
        {"close to time stays", piece("350", "00:00:40.00"), duration_text_na, 35},
        {"zero duration text falls back", piece("100", "00:00:40.00"), duration_text_zero, 40},
        {"duration text raised", piece("100", "00:00:50.00"), duration_text, 50},
        {"hours minutes seconds", piece("1", "01:02:03.99"),
         [] {
             ProgressMediaInfo i;
             // With 1e9 frames the frame share is negligible, so the time share decides: 3723
             // whole seconds out of 7446 gives 50.
             i.totalFrames = 1e9;
             i.duration = 7446;
             return i;
         }(),
         50},
        {"two-part time counts 0", piece("10", "02:03.99"), frames240, 4.17},
        {"no frame and no time", "size=1kB bitrate=1 speed=1x", frames240, 0},
        {"five bytes", "frame", frames240, 0},
        {"negative frame", piece("-5", "N/A"), frames240, 0},
        {"no scale gives 0", piece("5000", "N/A"), no_scale, 0},
        {"no scale, time known", piece("5000", "00:00:30.00"), duration_only, 30},
        {"rounded", piece("1", "N/A"),
         [] {
             // One frame out of 3 is 33.333…, rounded to two decimals.
             ProgressMediaInfo i;
             i.totalFrames = 3;
             return i;
         }(),
         33.33},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(parse_ffmpeg_percentage(c.piece, c.info), c.percentage) << c.name;
    }
}

TEST(ParseFfmpegFpsFromSpeed, RateTimesSpeedRoundedAwayFromZero) {
    struct Case {
        std::string piece;
        std::optional<double> rate;
        int64_t fps;
    };
    // Rate times speed, rounded away from zero: 25 × 1.5 = 37.5 gives 38, and 23.976 × 2.37 =
    // 56.82 gives 57. An upper-case "X" is read too. The following give 0: "N/A", no rate, a zero
    // rate, a piece without speed, and the negative-speed piece. A product beyond int64 saturates
    // at the maximum.
    const Case cases[] = {
        {"frame=1 speed=1.5x", 25, 38},
        {"frame=1 speed=1.5X", 25, 38},
        {"frame=1 speed=2.37x ", 23.976, 57},
        {"frame=1 speed=N/A", 25, 0},
        {"frame=1 speed=1.5x", std::nullopt, 0},
        {"frame=1 speed=1.5x", 0, 0},
        {"frame=1", 25, 0},
        {"speed=-1x", 25, 0},
        {"speed=1e300x", 1e300, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ffmpeg_fps_from_speed(c.piece, c.rate), c.fps) << c.piece;
    }
}

TEST(ParseHandbrake, PercentageByTaskAndCurrentRate) {
    struct Case {
        std::string piece;
        int task;
        double percentage;
    };
    // With task 1 the reading is halved, 45.67 / 2 = 22.835; with task 2 it lands in the upper
    // half, 50 + 22.835 = 72.835. Task 0 leaves it as read, so 5.50 stays 5.5.
    const Case cases[] = {
        {"Encoding: task 1 of 2, 45.67 % (80.12 fps, avg 75.00 fps, ETA 00h01m02s)", 1, 22.835},
        {"Encoding: task 2 of 2, 45.67 % (80.12 fps, avg 75.00 fps, ETA 00h01m02s)", 2, 72.835},
        {"Encoding: task 2 of 2, 50.00 %", 2, 75},
        {"Encoding: task 1 of 1, 5.50 %", 0, 5.5},
        {"Encoding: task 1 of 1, 100.00 %", 0, 0},  // the six bytes hold only 00.00
        {"Encoding: task 1 of 1, 0.00 %", 0, 0},
        {"no percent here", 0, 0},
        {"12.5%", 0, 0},  // fewer than six bytes before "%"
        {"abc 1x.50 %", 0, 0},
        {"Muxing: this may take awhile...", 0, 0},
        {"task \xFF"
         "5.00 %",
         0, 0},  // bytes that are not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(parse_handbrake_percentage(c.piece, c.task), c.percentage) << c.piece;
    }

    // The integer part of the number between "(" and " fps" is taken, so 123.45 gives 123. A piece
    // without that shape gives 0.
    const std::pair<std::string, int64_t> rates[] = {
        {"Encoding: task 1 of 1, 5.50 % (123.45 fps, avg 99.00 fps, ETA 00h00m10s)", 123},
        {"Encoding: task 1 of 1, 5.50 %", 0},
        {"(fps", 0},
        {"fps (12 f", 0},
        {"( x fps)", 0},
    };
    for (const auto& [piece, fps] : rates) {
        EXPECT_EQ(parse_handbrake_fps(piece), fps) << piece;
    }
}

TEST(ParseEditreadyProgress, ProgressOfTheStatusJson) {
    // The "progress" field of the JSON after "STATUS:" is multiplied by 100, and a string value is
    // read by its leading number ("0.25 done" gives 25). Of two markers the first counts, giving
    // 10. Other text after the JSON, a non-object, a non-numeric value or an absent field gives 0.
    const std::pair<std::string, double> cases[] = {
        {"STATUS:{\"progress\":0.5}", 50},
        {"log\nSTATUS:{\"progress\":0.4567}\n", 45.67},
        {"STATUS:{\"progress\":\"0.25 done\"}", 25},
        {"STATUS:{\"progress\":0.1}STATUS:{\"progress\":0.9}", 10},
        {"STATUS:", 0},
        {"STATUS:not json", 0},
        {"STATUS:{\"progress\":0.5} trailing", 0},
        {"STATUS:{\"progress\":true}", 0},
        {"STATUS:{\"other\":1}", 0},
        {"STATUS:[0.5]", 0},
        {"no marker", 0},
    };
    for (const auto& [piece, percentage] : cases) {
        EXPECT_DOUBLE_EQ(parse_editready_progress(piece), percentage) << piece;
    }
}

// The pieces of one real run, read as the runner reads them (4096 bytes at
// most per read), up to the end or until a piece satisfies `enough`.
std::vector<std::string> captured_pieces(const std::string& program,
                                         const std::vector<std::string>& args, bool from_stderr,
                                         const std::function<bool(const std::string&)>& enough) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    auto child = spawn_child(options);
    EXPECT_TRUE(child.ok()) << child.error();
    // A spawn failure is already a test failure here; the caller gets no pieces.
    if (!child) return {};
    std::vector<std::string> pieces;
    ReadOptions read;
    read.max_read_bytes = 4096;
    // Keeps each piece as read; once `enough` accepts one, the whole process tree is killed to end
    // the run early.
    const ChunkCallback keep = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        if (enough(pieces.back())) (*child)->kill_tree();
    };
    (*child)->read_output(from_stderr ? ChunkCallback() : keep,
                          from_stderr ? keep : ChunkCallback(), read);
    (*child)->wait();
    return pieces;
}

// Real runs of ffmpeg 5.1 and HandBrakeCLI 1.6.1 on a generated 1080p clip:
// fed in order, the readings never fall and show a rate.
TEST(CliParsersOnRealRuns, PercentagesNeverFallAndRatesShow) {
    // Holds the outputs of both runs and keeps them apart from the clips.
    test::TempDir dir;
    const test::ClipSpec spec{test::ClipSize::P1080, 4, "mkv"};
    const auto clip = test::test_clip(spec);

    // Matches the clip: its frame count, 25 fps and a durationText equal to the spec's 4 seconds.
    ProgressMediaInfo info;
    info.totalFrames = test::clip_frame_count(spec);
    info.frameRate = 25;
    info.durationText = "4.000000";
    // ffmpeg writes its status to stderr, and the run is read to its end.
    const auto ffmpeg = captured_pieces(
        "/usr/bin/ffmpeg",
        {"-nostdin", "-hide_banner", "-i", clip.string(), "-c:v", "libx264", "-preset", "ultrafast",
         "-c:a", "copy", "-f", "matroska", "-y", (dir.path() / "f.mkv").string()},
        true, [](const std::string&) { return false; });
    double last = 0;
    int64_t best_fps = 0;
    for (const auto& piece : ffmpeg) {
        const double p = parse_ffmpeg_percentage(piece, info);
        // Pieces without progress read 0 and are skipped, so only real readings must not fall.
        if (p > 0) {
            EXPECT_GE(p, last) << piece;
            last = p;
        }
        // The best rate takes the larger of the shown "fps" field and rate times speed, since
        // either may read 0 in a given piece.
        const int64_t shown = parse_leading_int(cli_value_after_key(piece, "fps")).value_or(0);
        best_fps = std::max({best_fps, shown, parse_ffmpeg_fps_from_speed(piece, info.frameRate)});
    }
    EXPECT_GT(last, 90);
    EXPECT_GT(best_fps, 0);

    // HandBrakeCLI shows its rate only after some seconds of encoding: a
    // longer clip on one encoder thread, read until the rate shows.
    const auto long_clip = test::test_clip({test::ClipSize::P1080, 10, "mkv"});
    // HandBrakeCLI's progress is read from stdout, and reading stops at the first piece that shows
    // a rate.
    const auto handbrake = captured_pieces(
        "/usr/bin/HandBrakeCLI",
        {"-i", long_clip.string(), "-o", (dir.path() / "h.mkv").string(), "-e", "x264",
         "--encoder-preset", "slow", "--encopts", "threads=1", "-q", "30"},
        false, [](const std::string& piece) { return parse_handbrake_fps(piece) > 0; });
    last = 0;
    best_fps = 0;
    for (const auto& piece : handbrake) {
        // Task 0, so readings are compared unscaled.
        const double p = parse_handbrake_percentage(piece, 0);
        if (p > 0) {
            EXPECT_GE(p, last) << piece;
            last = p;
        }
        best_fps = std::max(best_fps, parse_handbrake_fps(piece));
    }
    EXPECT_GT(last, 0);
    // The piece count tells an empty capture apart from one where no rate ever showed.
    EXPECT_GT(best_fps, 0) << "pieces: " << handbrake.size();
}

}  // namespace
}  // namespace vornu
