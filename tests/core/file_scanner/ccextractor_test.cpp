/*
 * Tests the CCExtractor helpers: reading the flag style from the version banner, building the
 * argument list for that style, keeping a detected style once per process, and running the tool,
 * where markers on standard error, error texts, exit codes and a time budget decide between
 * captions, no captions and an error. Every run must leave the process tracker empty afterwards.
 */
#include "core/file_scanner/ccextractor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// Double-dash arguments for a given file, as the run cases expect them.
std::vector<std::string> args_for(const std::string& file) {
    return ccextractor_arguments("--", file);
}

// The version must be the first word after the tool name, matched without regard to case and after
// any white space, and must start with a digit, so v0.96, version 0.96 and a lone dot fail. The
// cases put the change at 0.96: 0.959 counts as below it, while 2 and 10.5.3 count as above.
TEST(IsDoubleDashFlagStyle, ReadsTheVersionAfterTheToolName) {
    const struct {
        const char* text;
        bool double_dash;
    } cases[] = {
        {"CCExtractor 0.96.5, Carlos Fernandez Sanz", true},
        {"CCExtractor 0.96, build", true},
        {"CCExtractor 0.94", false},
        {"CCExtractor 0.95", false},
        {"ccextractor 1.0", true},
        {"CCEXTRACTOR\t\n 0.97", true},
        {"Banner line\nCCExtractor \u00a00.96\n", true},  // Unicode white space
        {"CCExtractor v0.96", false},
        {"CCExtractor version 0.96", false},
        {"CCExtractor .", false},
        {"CCExtractor", false},
        {"CCExtractor ", false},
        {"no tool name 0.96", false},
        {"", false},
        {"CCExtractor 2", true},
        {"CCExtractor 0.959", false},
        {"CCExtractor 10.5.3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_double_dash_flag_style(c.text), c.double_dash) << c.text;
    }
}

// Only the prefix of the three flags follows the style; the end time 01:00 is fixed and the file
// comes last as one argument, spaces and back slashes included.
TEST(CcextractorArguments, FollowTheFlagStyle) {
    EXPECT_EQ(ccextractor_arguments("--", "/m/a b.mkv"),
              (std::vector<std::string>{"--debug", "--stdout", "--endat", "01:00", "/m/a b.mkv"}));
    EXPECT_EQ(ccextractor_arguments("-", "C:\\m\\x.ts"),
              (std::vector<std::string>{"-debug", "-stdout", "-endat", "01:00", "C:\\m\\x.ts"}));
}

// The flag style is kept per process: each of these cases needs a fresh one,
// as CTest gives it.
class FlagStyleProbe : public ::testing::Test {
  protected:
    // A style kept by an earlier case in the same process would make these assertions meaningless,
    // so the case is skipped rather than failed.
    void SetUp() override {
        if (stored_ccextractor_flag_style()) GTEST_SKIP() << "style already kept in this process";
    }
    test::StandInTools tool;
    test::LogCapture log;
};

TEST_F(FlagStyleProbe, Version096IsKeptAsDoubleDash) {
    const std::string program = tool.write("CCExtractor 0.96.5, Carlos Fernandez Sanz\n", "exit 0");
    EXPECT_EQ(detect_ccextractor_flag_style(program, log.logger()), "--");
    EXPECT_EQ(stored_ccextractor_flag_style(), std::optional<std::string>("--"));
    // Kept: a later probe of another tool asks nothing and logs nothing.
    const std::string other = tool.write("CCExtractor 0.95\n", "exit 0");
    EXPECT_EQ(detect_ccextractor_flag_style(other, log.logger()), "--");
    // Only the first tool was asked, once with --version; the second tool's 0.95 banner was never
    // read.
    EXPECT_EQ(tool.calls(), std::vector<std::string>{"--version"});
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"--\""), 1u);
}

TEST_F(FlagStyleProbe, Version095IsKeptAsSingleDash) {
    const std::string program = tool.write("CCExtractor 0.95, Carlos Fernandez Sanz\n", "exit 0");
    EXPECT_EQ(detect_ccextractor_flag_style(program, log.logger()), "-");
    EXPECT_EQ(stored_ccextractor_flag_style(), std::optional<std::string>("-"));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"-\""), 1u);
}

TEST_F(FlagStyleProbe, ProbeWithoutOutputIsAskedAgain) {
    // A tool that could not answer once must not fix the style for good.
    std::string program = tool.write("", "exit 0");
    // Empty output falls back to the single dash for this call only, leaving nothing stored.
    EXPECT_EQ(detect_ccextractor_flag_style(program, log.logger()), "-");
    EXPECT_FALSE(stored_ccextractor_flag_style());
    program = tool.write("CCExtractor 0.96\n", "exit 0");
    EXPECT_EQ(detect_ccextractor_flag_style(program, log.logger()), "--");
    EXPECT_EQ(stored_ccextractor_flag_style(), std::optional<std::string>("--"));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"-\""), 1u);
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"--\""), 1u);
}

// A program that cannot start also yields the single dash unstored, yet the detection is still
// logged once.
TEST_F(FlagStyleProbe, MissingProgramGivesSingleDashWithoutKeepingIt) {
    const std::string missing = (tool.dir() / "no-such-tool").string();
    EXPECT_EQ(detect_ccextractor_flag_style(missing, log.logger()), "-");
    EXPECT_FALSE(stored_ccextractor_flag_style());
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"-\""), 1u);
}

// Unlike empty output, text without a version is taken as an answer and stored.
TEST_F(FlagStyleProbe, OutputWithoutVersionIsKeptAsSingleDash) {
    const std::string program = tool.write("usage: something else\n", "exit 0");
    EXPECT_EQ(detect_ccextractor_flag_style(program, log.logger()), "-");
    EXPECT_EQ(stored_ccextractor_flag_style(), std::optional<std::string>("-"));
}

class CcextractorRun : public ::testing::Test {
  protected:
    // Writes a tool that reports 0.96 and runs body, then runs it with the double-dash arguments
    // and the default budget; a true result means captions were seen.
    Result<bool> run(const std::string& body) {
        const std::string program = tool.write("CCExtractor 0.96\n", body);
        return run_ccextractor_process(program, args_for("/media/movie.mkv"));
    }
    test::StandInTools tool;
};

// A clean exit without any marker is a success holding false; the recorded call shows the
// arguments joined by spaces in their order.
TEST_F(CcextractorRun, PassesTheArgumentsAsGiven) {
    auto result = run("exit 0");
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_EQ(tool.calls(),
              std::vector<std::string>{"--debug --stdout --endat 01:00 /media/movie.mkv"});
}

TEST_F(CcextractorRun, CaptionMarkerEndsTheRunEarlyWithTrue) {
    const std::string program =
        tool.write("CCExtractor 0.96\n",
                   "pause 0.3; printf 'Processing\\nXDS: Program name\\n' >&2; pause 300");
    const auto start = std::chrono::steady_clock::now();
    // A budget far beyond the marker's time: only the marker can end the run early.
    auto result = run_ccextractor_process(program, args_for("/media/movie.mkv"), 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_LT(took, 30s);
    // The never-ending tool was stopped and dropped from the tracker once the marker was seen.
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(CcextractorRun, OutcomesOfMarkersAndExitCodes) {
    // Markers count only on standard error (the same words on standard output give false) and
    // outweigh a nonzero exit. Without a marker, a failing exit becomes the exit-code message.
    // Error texts such as a permission failure, a shared library load failure or
    // ERR_INVALID_ARG_VALUE make the whole standard error text the error, even with a marker or
    // exit 0, and a byte that is not valid UTF-8 arrives as the replacement character.
    const struct {
        const char* body;
        std::optional<bool> captions;  // nothing: an error
        const char* error;
    } cases[] = {
        {"printf 'lots of captions\\n'; exit 0", false, ""},
        {"printf 'Caption block 1\\n' >&2; exit 0", true, ""},
        {"printf 'Caption block 1\\n' >&2; exit 3", true, ""},
        {"exit 2", std::nullopt, "Unable to run CCExtractor exit code 2"},
        {"printf 'just noise\\n' >&2; exit 255", std::nullopt,
         "Unable to run CCExtractor exit code 255"},
        {"printf 'open: Permission denied\\nCaption block\\n' >&2; pause 30", std::nullopt,
         "open: Permission denied\nCaption block\n"},
        {"printf 'lib: error while loading shared libraries\\n' >&2; exit 127", std::nullopt,
         "lib: error while loading shared libraries\n"},
        {"printf 'ERR_INVALID_ARG_VALUE \\xff\\n' >&2; exit 0", std::nullopt,
         "ERR_INVALID_ARG_VALUE \xEF\xBF\xBD\n"},
        // Split across two reads: found in the text read so far.
        {"printf 'Caption' >&2; pause 0.2; printf ' block\\n' >&2; pause 30", true, ""},
        {"printf 'XD' >&2; pause 0.2; printf 'S:\\n' >&2; exit 0", true, ""},
    };
    for (const auto& c : cases) {
        auto result = run(c.body);
        if (c.captions) {
            ASSERT_TRUE(result) << c.body << ": " << result.error();
            EXPECT_EQ(*result, *c.captions) << c.body;
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error(), c.error) << c.body;
        }
        // Every outcome, error or not, must leave no tracked process behind.
        EXPECT_TRUE(snapshot_process_tracker().empty()) << c.body;
    }
}

TEST_F(CcextractorRun, SilenceForTheBudgetIsNoCaptions) {
    // The budget is one second: silence on standard error for that long ends the run with false
    // instead of waiting out the 30 seconds.
    EXPECT_EQ(kCcextractorBudget, 1000ms);
    const auto start = std::chrono::steady_clock::now();
    // Busy on standard output, silent on standard error, never ending.
    auto result = run("pause 30");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_GE(took, 1000ms);
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(CcextractorRun, TrackedWhileRunning) {
    const std::string program = tool.write("CCExtractor 0.96\n", "pause 30");
    // The run goes on another thread with a 5 second budget so the tracker can be polled while the
    // child lives.
    auto running = std::async(std::launch::async, [&] {
        return run_ccextractor_process(program, args_for("/media/movie.mkv"), 5s);
    });
    EXPECT_TRUE(test::poll_until([&] {
        for (const auto& [pid, info] : snapshot_process_tracker()) {
            // An entry whose filename holds the program's path shows the child was recorded with
            // its command.
            if (info.filename.find(program) != std::string::npos) return true;
        }
        return false;
    }));
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(CcextractorRun, MissingProgramIsAStartErrorAndNotTracked) {
    auto result = run_ccextractor_process((tool.dir() / "absent").string(), args_for("/m.mkv"));
    ASSERT_FALSE(result);
    // A program that cannot be started reads like a run that exited with code 1, and no tracker
    // entry remains.
    EXPECT_EQ(result.error(), "Unable to run CCExtractor exit code 1");
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

}  // namespace
}  // namespace vornu
