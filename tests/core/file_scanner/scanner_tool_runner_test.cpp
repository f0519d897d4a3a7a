/*
 * Runs the real scanner tool runner from the staged application tree against clips made on the
 * spot. It checks the request text, the runner spec and what comes back. The runner takes a JSON
 * request on its input and answers with ok and value. run_scanner_tool hands back that value,
 * which holds one member per requested tool. Some tests write their own run-scanner-tool.js under
 * a temp root to control how the runner behaves. The process tests make the test a subreaper so
 * that leftover grandchildren can be counted.
 */
#include "core/file_scanner/scanner_tool_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/plugin_runner_bridge/standby_runner.h"
#include "core/process/child_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScannerToolRunnerTest : public ::testing::Test {
  protected:
    // VORNU_APP_DIR comes from the build and points at the staged tree; the logger writes into the
    // capture.
    void SetUp() override {
        // The staged application tree with the real runner scripts.
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = capture.logger();
    }
    test::TempDir dir;
    test::LogCapture capture;
    ScanContext context;
};

TEST_F(ScannerToolRunnerTest, RequestIsCompactWithFlagsInOrder) {
    test::EnvGuard env;
    // The fields are file, exifToolScan, mediaInfoScan and runningInFlatpak, in that order. The
    // file name carries a backslash and quotes so the test can show they come out JSON-escaped.
    ScannerToolRequest request{"C:\\media\\a \"b\".mkv", true, false, false};
    EXPECT_EQ(serialize_scanner_tool_request(request),
              R"({"mode":"scannerTool.read","file":"C:\\media\\a \"b\".mkv",)"
              R"("exifToolScan":true,"mediaInfoScan":false,"runningInFlatpak":false})");
    // The spec at the default limit: 600000 ms is ten minutes, reply_error is set, and only
    // VORNU_MODULE is added to the environment.
    const BridgeRunnerSpec spec = scanner_tool_runner_spec(context, kScannerToolTimeLimit);
    EXPECT_EQ(spec.label, "Scanner tool runner");
    EXPECT_TRUE(spec.reply_error);
    EXPECT_EQ(spec.timeout, std::chrono::milliseconds(600000));
    ASSERT_EQ(spec.extra_env.size(), 1u);
    EXPECT_EQ(spec.extra_env[0],
              (std::pair<std::string, std::string>{"VORNU_MODULE", "Vornu_Node"}));
    // Passing true as the third argument appends VORNU_EXIFTOOL_AHEAD=1 after VORNU_MODULE.
    const BridgeRunnerSpec ahead = scanner_tool_runner_spec(context, kScannerToolTimeLimit, true);
    ASSERT_EQ(ahead.extra_env.size(), 2u);
    EXPECT_EQ(ahead.extra_env[1],
              (std::pair<std::string, std::string>{"VORNU_EXIFTOOL_AHEAD", "1"}));
}

TEST_F(ScannerToolRunnerTest, ReadsExifToolAndMediaInfoOfAGeneratedClip) {
    const std::string clip = (dir.path() / "clip.mp4").string();
    // ffmpeg's lavfi test source makes a one-second 320x240 H.264 clip at 10 frames a second, so
    // exiftool's ImageSize is known in advance.
    auto made = run_captured(
        {.program = "ffmpeg",
         .args = {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                  "1", "-c:v", "libx264", clip}});
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error());

    auto exif = run_scanner_tool(clip, context, true, false);
    ASSERT_TRUE(exif.ok()) << exif.error();
    const Json& exif_read = (*exif)["exifTool"];
    EXPECT_EQ(exif_read["ok"], true);
    EXPECT_EQ(exif_read["value"]["result"], "success");
    EXPECT_EQ(exif_read["value"]["data"]["ImageSize"], "320x240");
    // Only the tools asked for appear: an exiftool-only call has no mediaInfo member.
    EXPECT_FALSE(exif->contains("mediaInfo"));

    auto media = run_scanner_tool(clip, context, false, true);
    ASSERT_TRUE(media.ok()) << media.error();
    const Json& media_data = (*media)["mediaInfo"]["value"]["data"];
    // The mediainfo data lists its tracks with the General track first.
    ASSERT_TRUE(media_data["track"].is_array());
    EXPECT_EQ(media_data["track"][0]["@type"], "General");
}

// The exiftool the runner starts ahead takes its arguments as lines on its
// standard input; names with spaces, "#" and "=" read as on a command line.
TEST_F(ScannerToolRunnerTest, ExiftoolStartedAheadReadsWhatExiftoolRunDirectlyReads) {
    const fs::path source = test::test_clip({.size = test::ClipSize::P480, .container = "mp4"});
    for (const std::string name : {"clip.mp4", "a #b = c .mp4"}) {
        const std::string clip = (dir.path() / name).string();
        fs::copy_file(source, clip);
        auto direct = run_captured({.program = "exiftool", .args = {"-json", clip}});
        ASSERT_TRUE(direct.ok() && direct->status.success()) << name;
        // exiftool -json prints an array with one object per file, and its first element is the
        // reference.
        Json expected = Json::parse(direct->out)[0];

        auto read = run_scanner_tool(clip, context, true, false);
        ASSERT_TRUE(read.ok()) << read.error();
        Json data = (*read)["exifTool"]["value"]["data"];
        // Reading the file may move its access time between the two reads.
        expected.erase("FileAccessDate");
        data.erase("FileAccessDate");
        EXPECT_EQ(data, expected) << name;
    }
}

// A worker's standby runner holds an exiftool started ahead; a next call
// without exiftool (another launch), or the scope's end, takes it away.
TEST_F(ScannerToolRunnerTest, AnExiftoolStartedAheadAndNotUsedLeavesNoProcess) {
    // As a subreaper, the test process adopts processes whose parent exits, so a leftover exiftool
    // still shows among its descendants.
    test::become_subreaper();
    const std::string clip = test::test_clip({.size = test::ClipSize::P480}).string();
    // Looks for any descendant whose /proc comm name is exiftool; comm ends in a newline when
    // read.
    const auto exiftool_running = [] {
        for (const pid_t pid : test::live_descendants())
            if (test::read_proc_file(fmt::format("/proc/{}/comm", pid)) == "exiftool\n")
                return true;
        return false;
    };
    // Covers both ways the exiftool started ahead can go away: a later call that asks for no
    // exiftool, or leaving the scope.
    for (const bool call_without_exiftool : {true, false}) {
        {
            const StandbyRunnerScope scope;
            // Asking for both tools leaves an exiftool started ahead for a next call, and the poll
            // must see it.
            ASSERT_TRUE(run_scanner_tool(clip, context, true, true).ok());
            ASSERT_TRUE(test::poll_until(exiftool_running)) << "none was started ahead";
            if (call_without_exiftool) {
                ASSERT_TRUE(run_scanner_tool(clip, context, false, true).ok());
                EXPECT_TRUE(test::poll_until([&] { return !exiftool_running(); }));
                // A standby runner still exists after its exiftool is gone.
                EXPECT_NE(standby_runner_pid(), -1);
            }
        }
        // In both cases every descendant is gone within 30 s of the scope's end.
        EXPECT_TRUE(test::wait_until_no_descendants(30s)) << call_without_exiftool;
    }
}

TEST_F(ScannerToolRunnerTest, MissingFileGivesTheRunnersError) {
    const std::string missing = (dir.path() / "none.mkv").string();
    auto result = run_scanner_tool(missing, context, true, false);
    ASSERT_FALSE(result.ok());
    // The runner's own error text comes back unchanged as the result's error.
    EXPECT_EQ(result.error(), "File not found: " + missing);
}

TEST_F(ScannerToolRunnerTest, HungRunnerIsKilledAtTheTimeLimit) {
    test::become_subreaper();
    // The script starts a 60-second sleep and keeps itself alive with a timer, so it never
    // answers.
    dir.write_file("srcug/vask/scanner-tool-runner/run-scanner-tool.js",
                   "require('child_process').spawn('sleep', ['60'], { stdio: 'ignore' });\n"
                   "setInterval(() => {}, 1000);\n");
    context.paths.appRootDir = dir.path();
    // A one-second limit replaces the ten-minute default.
    auto result = run_scanner_tool("/x.mkv", context, true, false, 1s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Scanner tool runner timed out after 1 seconds");
    // No descendant remains, so the kill reached the sleep the script started as well as the
    // runner itself.
    EXPECT_TRUE(test::wait_until_no_descendants(5s));
}

TEST_F(ScannerToolRunnerTest, FlatpakFlagFollowsTheEnvironment) {
    // This script echoes back the request's runningInFlatpak and the VORNU_MODULE it sees, so both
    // can be read from the result.
    dir.write_file("srcug/vask/scanner-tool-runner/run-scanner-tool.js",
                   "let s = '';\n"
                   "process.stdin.on('data', (d) => { s += d; });\n"
                   "process.stdin.on('end', () => { const r = JSON.parse(s);\n"
                   "  console.log(JSON.stringify({ ok: true, value: { flatpak: r.runningInFlatpak,"
                   " module: process.env.VORNU_MODULE } })); });\n");
    context.paths.appRootDir = dir.path();
    test::EnvGuard env;
    // "TRUE" and "1" in VORNU_FLATPAK set the flag; "yes" does not.
    for (const auto& [value, expected] :
         std::vector<std::pair<std::string, bool>>{{"TRUE", true}, {"1", true}, {"yes", false}}) {
        env.set("VORNU_FLATPAK", value);
        auto result = run_scanner_tool("/x.mkv", context, true, false);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["flatpak"], expected) << value;
        EXPECT_EQ((*result)["module"], "Vornu_Node");
    }
}

}  // namespace
}  // namespace vornu
