#include "node/workers/tool_runs/cli_progress_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/process/ignore_sigpipe.h"
#include "core/sha256.h"
#include "node/workers/tool_runs/subworker.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The report line sent before the offending piece when a health check meets an error phrase.
constexpr const char* kDetected = "FFmpeg [-error-] detected when processing file";

// The record of a generated clip as the scanner would give it.
Json clip_record(const test::ClipSpec& spec) {
    // Gives the frame count as a string nb_frames, the duration as text with six decimals, and a
    // 25 fps rate with the duration in meta.
    return {
        {"ffProbeData",
         {{"streams", Json::array({{{"nb_frames", std::to_string(test::clip_frame_count(spec))}}})},
          {"format", {{"duration", std::to_string(spec.seconds) + ".000000"}}}}},
        {"meta", {{"VideoFrameRate", 25}, {"Duration", spec.seconds}}}};
}

class CliProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A write to a pipe whose reader is gone then fails instead of ending the test process.
        ignore_sigpipe();
        // Descendants whose parents exit are reparented to the test process, so
        // wait_until_no_descendants can see them.
        test::become_subreaper();
        env_.set("vornuConfig", R"({"nodeName":"n1"})");
        // Every POST is answered with status 200, so the report writes succeed.
        server_.set_reply("POST", "*", {{"status", 200}});
    }

    // A fresh runtime state on each call, so percentage and fps from one case never carry into the
    // next.
    WorkerJobContext context(const std::string& worker_type) {
        WorkerJobContext context;
        context.connection = *parse_server_url(server_.base_url(), "k");
        context.workerState =
            share_worker_state(new_worker_runtime_state("w1", worker_type, "", false, false));
        context.workerId = "w1";
        context.workerType = worker_type;
        return context;
    }

    // The worker lines received up to `last`, without the worker prefix.
    Lines lines_until(const std::string& last) {
        // Lines come back up to and including the one ending in `last`, so callers write a marker
        // after the part they check.
        Lines lines = test::wait_for_job_report_line(server_, "Worker[w1]:" + last);
        for (auto& line : lines)
            line.erase(0, std::string("Worker[w1]:").size());
        return lines;
    }

    // Returns a copy under the lock, so assertions run after the guard is released.
    WorkerRuntimeState state_of(const WorkerJobContext& context) {
        auto state = context.workerState->lock();
        return *state;
    }

    test::EnvGuard env_;
    test::FakeServerSession server_;
    test::StandInTools tools_;
    test::TempDir dir_;
    const Json job_ = {{"jobId", "j1"}};
};

// nb_frames 240.9 gives 240 frames. A numeric format duration becomes durationText "10.5". Strings
// are read by their leading number, so "1200 frames" and " 25 " work. "N/A" is kept as text, while
// a meta Duration of "12.5s" gives no duration. Values of another kind, or a record that is not an
// object, leave 0 frames and every optional unset.
TEST(ProgressMediaInfo, TakenFromTheFileRecord) {
    struct Case {
        std::string name;
        Json record;
        double frames;
        std::optional<double> rate;
        std::optional<std::string> duration_text;
        std::optional<double> duration;
    };
    const Case cases[] = {
        {"numbers",
         {{"ffProbeData",
           {{"streams", Json::array({{{"nb_frames", 240.9}}})}, {"format", {{"duration", 10.5}}}}},
          {"meta", {{"VideoFrameRate", 23.976}, {"Duration", 10}}}},
         240,
         23.976,
         "10.5",
         10},
        {"texts",
         {{"ffProbeData",
           {{"streams", Json::array({{{"nb_frames", "1200 frames"}}})},
            {"format", {{"duration", "N/A"}}}}},
          {"meta", {{"VideoFrameRate", " 25 "}, {"Duration", "12.5s"}}}},
         1200,
         25,
         "N/A",
         std::nullopt},
        {"missing or of another kind",
         {{"ffProbeData", {{"streams", Json::object()}, {"format", {{"duration", true}}}}},
          {"meta", "none"}},
         0,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"not an object", Json::array(), 0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgressMediaInfo info = progress_media_info(c.record);
        EXPECT_EQ(info.totalFrames, c.frames);
        EXPECT_EQ(info.frameRate, c.rate);
        EXPECT_EQ(info.durationText, c.duration_text);
        EXPECT_EQ(info.duration, c.duration);
    }
}

TEST_F(CliProgressTest, PiecesMoveThePercentageAndFpsByTool) {
    struct Step {
        std::string piece;
        double percentage;  // the worker's percentage afterwards
        int64_t fps;        // the worker's fps afterwards
    };
    struct Case {
        std::string cli_type;
        std::vector<Step> steps;
    };
    // The percentage starts at -1, and a piece without a reading leaves both values as they were.
    // For handbrake, the line without "task" reads 60 and gives 50 + 60 / 2 = 80, so the task from
    // the line before is remembered. The "100.00 %" line reads 0 and changes nothing. An
    // ffmpeg-style piece does nothing under editready, and av1an pieces set nothing here.
    const Case cases[] = {
        {"ffmpeg",
         {
             {"frame=", -1, 0},           // five bytes: nothing
             {"frame=   50 q=1", 50, 0},  // no fps or speed after byte 5: percentage only
             {"frame=   60 fps= 24 q=28.0 time=00:00:02.40 speed=0.96x", 60, 24},
             {"frame=   70 fps=0.0 q=28.0 time=00:00:02.80 speed=1.5x", 70, 38},  // from speed
             {"fps=99 frame=80", 80, 38},  // "fps" before byte 6: not a progress line
             {"speed=2x", 80, 38},
         }},
        {"handbrake",
         {
             {"Encoding: task 1 of 2, 50.00 %", 25, 0},
             {"Encoding: task 2 of 2, 50.00 %", 75, 0},
             {"Encoding: 60.00 % (31.70 fps, avg 30.00 fps, ETA 00h00m05s)", 80, 31},
             {"Encoding: task 1 of 1, 100.00 %", 80, 31},
         }},
        {"editready", {{"STATUS:{\"progress\":0.25}", 25, 0}, {"frame= 90 fps=30", 25, 0}}},
        {"av1an", {{"frame=   60 fps= 24 time=00:00:02.40", -1, 0}}},
    };
    // 100 frames and 25 fps: "frame=50" gives 50, and speed 1.5 × 25 = 37.5 gives 38 when the
    // shown fps is 0.0.
    const Json record = {{"ffProbeData", {{"streams", Json::array({{{"nb_frames", 100}}})}}},
                         {"meta", {{"VideoFrameRate", 25}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cli_type);
        // A transcode worker, so the error flag must stay unset whatever the pieces hold.
        const auto ctx = context("transcodecpu");
        auto handles = make_cli_progress_handler(ctx, job_, Json::object(),
                                                 {.cliPath = "x", .cliType = c.cli_type}, record);
        for (const auto& step : c.steps) {
            handle_cli_output(*handles.handler, step.piece);
            const auto state = state_of(ctx);
            EXPECT_EQ(state.percentage, step.percentage) << step.piece;
            EXPECT_EQ(state.fps, step.fps) << step.piece;
        }
        EXPECT_FALSE(ffmpeg_error_detected(handles.errorFlag));
    }
}

// The handbrake task lock and the error flag lock are poisoned before any piece comes.
TEST_F(CliProgressTest, PoisonedLocksSkipWhatTheyGuard) {
    const auto ctx = context("healthcheckcpu");
    auto handles = make_cli_progress_handler(ctx, job_, Json::object(),
                                             {.cliPath = "x", .cliType = "handbrake"}, Json());
    // The unary plus turns each captureless lambda into a function pointer, so both share one type
    // in the initializer list.
    for (auto* poison : {+[](CliProgressHandler& h) {
                             auto g = h.handbrakeTask.lock();
                             throw 1;
                         },
                         +[](CliProgressHandler& h) {
                             auto g = h.errorFlag->lock();
                             throw 1;
                         }}) {
        try {
            poison(*handles.handler);
        } catch (int) {
        }
    }
    handle_cli_output(*handles.handler, "Encoding: task 1 of 1, 40.00 % (12.00 fps, avg 1 fps)");
    // With the task lock poisoned the percentage is not updated, while the fps from the same piece
    // is still stored.
    EXPECT_EQ(state_of(ctx).percentage, -1.0);  // skipped
    EXPECT_EQ(state_of(ctx).fps, 12);           // still counts
    // The cliType is switched on the same handler, so the next piece, which holds an error phrase,
    // goes through the ffmpeg check; the poisoned flag lock leaves the flag unset.
    handles.handler->command.cliType = "ffmpeg";
    handle_cli_output(*handles.handler, "error while decoding MB 1 2");
    EXPECT_FALSE(ffmpeg_error_detected(handles.errorFlag));
}

// A stand-in ffmpeg prints one phrase per run: a health check reports each
// as an error, a transcode none, and "cu_qp_delta" alone is no error.
TEST_F(CliProgressTest, FfmpegErrorPhrasesMarkHealthChecksOnly) {
    const std::string ffmpeg = tools_.write_tool("ffmpeg", "printf '%s' \"$1\" >&2; exit 0");
    std::vector<std::pair<std::string, bool>> pieces;
    // Every listed phrase except "cu_qp_delta" is expected as an error. "cu_qp_delta" counts only
    // with its "is outside the valid range" text after it.
    for (const auto phrase : FFMPEG_ERROR_PHRASES) {
        if (phrase != "cu_qp_delta")
            pieces.emplace_back("[in#0 @ 0x1] " + std::string(phrase) + ": x", true);
    }
    pieces.emplace_back("[hevc @ 0x2] cu_qp_delta 40 is outside the valid range [-26, 25].", true);
    pieces.emplace_back("[hevc @ 0x2] cu_qp_delta 40", false);

    // Only the two health-check types may report an error; transcodegpu never does.
    for (const std::string worker_type : {"healthcheckcpu", "healthcheckgpu", "transcodegpu"}) {
        const bool health_check = worker_type.find("healthcheck") != std::string::npos;
        for (const auto& [piece, is_error] : pieces) {
            SCOPED_TRACE(worker_type + ": " + piece);
            const auto ctx = context(worker_type);
            const CliCommand command{.cliPath = ffmpeg, .args = {piece}, .cliType = "ffmpeg"};
            // Without full output, live pieces are not reported; only the note, and on an error
            // the detected line and the piece, appear.
            auto handles =
                make_cli_progress_handler(ctx, job_, {{"logFullCliOutput", false}}, command, {});
            auto run = run_cli_command(command, ctx.workerState, handles.callback);
            ASSERT_TRUE(run.ok()) << run.error();
            EXPECT_TRUE(run->success);
            EXPECT_EQ(ffmpeg_error_detected(handles.errorFlag), health_check && is_error);

            // The marker is written after the run, so all of this run's report lines arrive before
            // it.
            const std::string marker = "checked " + worker_type + piece;
            job_report_writer(ctx.connection, "w1", job_)(marker);
            Lines lines = lines_until(marker);
            lines.pop_back();
            // Searching back finds the note of this run rather than that of an earlier case; the
            // reported lines are the ones after it.
            const auto note = std::find(lines.rbegin(), lines.rend(), LIVE_CLI_OUTPUT_NOTE);
            ASSERT_NE(note, lines.rend());
            // note.base() points just past the note in forward order.
            const Lines reported(note.base(), lines.end());
            const Lines expected = health_check && is_error ? Lines{kDetected, piece} : Lines{};
            EXPECT_EQ(reported, expected);
        }
    }
}

// A phrase split between two reads of one pipe is found once the second
// piece comes; pieces of the other pipe do not join it.
TEST_F(CliProgressTest, AnErrorPhraseSplitBetweenTwoReadsSetsTheErrorFlag) {
    // A piece marked other_pipe is handled on a separate thread, which stands for the other pipe's
    // reader; such a piece must not complete a phrase begun on this one.
    struct Piece {
        std::string text;
        bool other_pipe = false;
    };
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
        bool error;
    };
    const Case cases[] = {
        {"two pieces", {{"[in#0 @ 0x1] Invalid data fou"}, {"nd when processing input\n"}}, true},
        {"three pieces", {{"[h264 @ 0x1] error whi"}, {"le "}, {"decoding MB 3 4\n"}}, true},
        {"the range text in the next piece",
         {{"[hevc @ 0x2] cu_qp_delta 40 is outside the va"}, {"lid range [-26, 25].\n"}},
         true},
        {"cu_qp_delta at the end of the first piece",
         {{"[hevc @ 0x2] cu_qp_delta"}, {" 40 is outside the valid range [-26, 25].\n"}},
         true},
        {"no phrase across the pieces", {{"error while"}, {" encoding\n"}}, false},
        {"halves on different pipes",
         {{"Invalid data fou"}, {"nd when processing input", true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ctx = context("healthcheckcpu");
        auto handles = make_cli_progress_handler(ctx, job_, {{"logFullCliOutput", false}},
                                                 {.cliPath = "x", .cliType = "ffmpeg"}, {});
        for (const Piece& piece : c.pieces) {
            if (piece.other_pipe) {
                // The join keeps the pieces in order, so the case is deterministic.
                std::thread reader([&] { handle_cli_output(*handles.handler, piece.text); });
                reader.join();
            } else {
                handle_cli_output(*handles.handler, piece.text);
            }
        }
        EXPECT_EQ(ffmpeg_error_detected(handles.errorFlag), c.error);
    }

    // Through the real pipes: the halves are written apart, with output on
    // the other pipe between them; the error is reported once, with the
    // piece that completes it.
    const std::string ffmpeg =
        tools_.write_tool("ffmpeg",
                          "printf 'Invalid data fou' >&2; pause 0.2; printf 'frame=1'; pause 0.2; "
                          "printf 'nd when processing input' >&2; exit 0");
    const auto ctx = context("healthcheckcpu");
    const CliCommand command{.cliPath = ffmpeg, .cliType = "ffmpeg"};
    // Written before the run, so lines from earlier cases can be cut off below.
    job_report_writer(ctx.connection, "w1", job_)("run with a split phrase");
    auto handles = make_cli_progress_handler(ctx, job_, {{"logFullCliOutput", false}}, command, {});
    auto run = run_cli_command(command, ctx.workerState, handles.callback);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->success);
    EXPECT_TRUE(ffmpeg_error_detected(handles.errorFlag)) << run->output;
    job_report_writer(ctx.connection, "w1", job_)("checked the split phrase");
    Lines lines = lines_until("checked the split phrase");
    lines.erase(lines.begin(),
                std::find(lines.begin(), lines.end(), "run with a split phrase") + 1);
    // Exactly one detected line: the phrase is found once, when its second half arrives.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kDetected), 1);
}

// With full output every piece is reported and no note or last lines;
// without it the note comes once before the run and the last lines after.
TEST_F(CliProgressTest, FullOutputReportsEveryPieceOtherwiseTheNoteAndTheLastLines) {
    // Three writes with pauses between them, on stdout, stderr and stdout, give three separate
    // pieces.
    const std::string tool = tools_.write_tool(
        "ffmpeg", "printf 'frame=1'; pause 0.1; printf 'frame=2' >&2; pause 0.1; printf end");
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full);
        const auto ctx = context("transcodecpu");
        const CliCommand command{.cliPath = tool, .cliType = "ffmpeg"};
        const std::string start = std::string("start ") + (full ? "full" : "short");
        job_report_writer(ctx.connection, "w1", job_)(start);
        auto handles =
            make_cli_progress_handler(ctx, job_, {{"logFullCliOutput", full}}, command, {});
        // Pieces in the order their report lines were queued.
        std::mutex order;
        std::string pieces;
        auto run = run_cli_command(command, ctx.workerState, [&](const std::string& piece) {
            // The lock makes appending and reporting one step, so `pieces` follows the report
            // order even when the two pipe readers call at once.
            std::lock_guard guard(order);
            pieces += piece + "|";
            handles.callback(piece);
        });
        ASSERT_TRUE(run.ok()) << run.error();
        // Writes the exit lines, and without full output the last lines of the run, after the live
        // ones.
        handle_subworker_exit(ctx.connection, "w1", job_, *run, full);
        const std::string end = std::string("end ") + (full ? "full" : "short");
        job_report_writer(ctx.connection, "w1", job_)(end);

        Lines lines = lines_until(end);
        // Keeps only the lines after the start marker and drops the end marker.
        lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), start) + 1);
        lines.pop_back();
        // The exit line splits the lines reported during the run from those written at exit.
        const auto exit_at =
            std::find(lines.begin(), lines.end(), "Subworker:a.Thread closed, code: 0");
        ASSERT_NE(exit_at, lines.end());
        std::string during;
        for (auto it = lines.begin(); it != exit_at; ++it)
            during += *it + "|";
        const Lines after(exit_at + 5, lines.end());  // past the exit lines and the code
        // With full output every piece appears live, joined in the same order, and nothing follows
        // the exit lines. Without it, only the note appears live, and the header plus the whole
        // captured output follow as one line.
        if (full) {
            EXPECT_EQ(during, pieces);
            EXPECT_EQ(after, Lines{});
        } else {
            EXPECT_EQ(during, std::string(LIVE_CLI_OUTPUT_NOTE) + "|");
            EXPECT_EQ(after, (Lines{"Last 200 lines of CLI log:", run->output}));
        }
    }
}

TEST_F(CliProgressTest, RealFfmpegTranscodeMovesPercentageEtaFpsAndSizes) {
    const test::ClipSpec spec{test::ClipSize::P1080, 10, "mkv"};
    const auto clip = test::test_clip(spec);
    // The digest is compared after the run to show the input clip was left unchanged.
    const std::string digest = sha256_file_hex(clip).value();
    const auto output = dir_.path() / "out.mkv";
    const auto ctx = context("transcodecpu");
    // Read at 2.5 times real time: the run lasts seconds on any machine, so
    // the estimator sees samples more than a second apart.
    const CliCommand command{.cliPath = "/usr/bin/ffmpeg",
                             .args = {"-nostdin", "-hide_banner", "-readrate", "2.5", "-i",
                                      clip.string(), "-c:v", "libx264", "-preset", "ultrafast",
                                      "-c:a", "copy", "-f", "matroska", "-y", output.string()},
                             .cliType = "ffmpeg",
                             .outputPath = output.string()};
    // The clip record gives the frame total and duration, which the percentage, ETA and size
    // estimate are computed from.
    auto handles = make_cli_progress_handler(ctx, job_, Json::object(), command, clip_record(spec));
    auto run = run_cli_command(command, ctx.workerState, handles.callback);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->success) << run->output;

    const auto state = state_of(ctx);
    EXPECT_GT(state.percentage, 90);
    // The ETA must read as hours, then two-digit minutes and seconds.
    EXPECT_TRUE(std::regex_match(state.ETA, std::regex(R"(\d+:\d\d:\d\d)"))) << state.ETA;
    EXPECT_GT(state.fps, 0);
    // The size reported during the run must be positive and must not exceed the final output size
    // in GiB.
    const double final_gib = static_cast<double>(fs::file_size(output)) / (1 << 30);
    EXPECT_GT(state.outputFileSizeInGbytes, 0);
    EXPECT_LE(state.outputFileSizeInGbytes, final_gib);
    EXPECT_GT(state.estSize, 0);
    EXPECT_FALSE(ffmpeg_error_detected(handles.errorFlag));
    EXPECT_EQ(sha256_file_hex(clip).value(), digest);
}

TEST_F(CliProgressTest, RealHandBrakeTranscodeMovesThePercentage) {
    const test::ClipSpec spec{test::ClipSize::P1080, 4, "mkv"};
    const auto clip = test::test_clip(spec);
    const auto ctx = context("transcodegpu");
    const CliCommand command{.cliPath = "/usr/bin/HandBrakeCLI",
                             .args = {"-i", clip.string(), "-o", (dir_.path() / "out.mkv").string(),
                                      "-e", "x264", "--encoder-preset", "ultrafast", "-q", "30"},
                             .cliType = "handbrake"};
    auto handles = make_cli_progress_handler(ctx, job_, Json::object(), command, clip_record(spec));
    auto run = run_cli_command(command, ctx.workerState, handles.callback);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->success) << run->output;
    // Only the percentage is checked for the handbrake run, and it must pass 50.
    EXPECT_GT(state_of(ctx).percentage, 50);
}

TEST_F(CliProgressTest, RealFfmpegHealthCheckOfADamagedClipSetsTheErrorFlag) {
    // A damaged 2-second 480p clip, for which the health check must report an error.
    const auto damaged = test::test_clip({test::ClipSize::P480, 2, "mkv", true});
    const std::string digest = sha256_file_hex(damaged).value();
    const auto ctx = context("healthcheckcpu");
    const CliCommand command{
        .cliPath = "/usr/bin/ffmpeg",
        .args = {"-nostdin", "-stats", "-v", "error", "-i", damaged.string(), "-f", "null", "-"},
        .cliType = "ffmpeg"};
    auto handles = make_cli_progress_handler(ctx, job_, Json::object(), command, Json());
    auto run = run_cli_command(command, ctx.workerState, handles.callback);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(ffmpeg_error_detected(handles.errorFlag)) << run->output;
    const Lines lines = lines_until(kDetected);
    EXPECT_NE(std::find(lines.begin(), lines.end(), kDetected), lines.end());
    EXPECT_EQ(sha256_file_hex(damaged).value(), digest);
    // No process started by the run may remain after it ends.
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
}

}  // namespace
}  // namespace vornu
