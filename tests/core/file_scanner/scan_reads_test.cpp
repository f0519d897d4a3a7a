/*
 * Tests for run_scan_reads, which runs ffprobe and, when asked, the exiftool, mediainfo and
 * ccextractor reads for one file. It returns a ScanReadOutcomes in which each optional read is
 * present only when requested. One test makes each tool's script wait until all three have
 * started, which proves that they run at the same time. It also checks that no child processes or
 * tracked entries are left afterwards. A second test checks which reads run, the order of their
 * verbose announcements and the errors each read reports.
 */
#include "core/file_scanner/scan_reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScanReadsTest : public ::testing::Test {
  protected:
    // Uses the real app tree and its runtime, so the tests run the real runner.
    void SetUp() override {
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = log.logger();
    }
    // ccextractor always points at a path in the tools dir that does not exist. Only ffprobe
    // varies per test.
    void set_tool_paths(const std::string& ffprobe) {
        Json config = Json::object();
        config["ffprobePath"] = ffprobe;
        config["ccextractorPath"] = (tools.dir() / "no-ccextractor").string();
        env.set("vornuConfig", json_dump_compact(config));
    }

    test::TempDir dir;
    test::StandInTools tools;
    test::EnvGuard env;
    test::LogCapture log;
    ScanContext context;
};

// become_subreaper makes orphaned grandchildren report to this process, so
// wait_until_no_descendants can see every process the scan started.
TEST_F(ScanReadsTest, TheThreeReadsRunAtTheSameTime) {
    // Each stand-in answers only once all three have started: one after
    // another, the first would wait out its minute and fail.
    test::become_subreaper();
    const fs::path marks = dir.path() / "marks";
    fs::create_directories(marks);
    // Each script creates its own mark file, then polls until all three marks exist. It exits with
    // 3 if the loop runs out, and otherwise prints its answer.
    const auto rendezvous = [&](const std::string& name, const std::string& answer) {
        const std::string m = test::shell_quote(marks.string());
        // The marks dir is shell-quoted, so a path with spaces still works inside the script.
        return ": > " + m + "/" + name + "\nfor ((i = 0; i < 600; i++)); do\n  [ -e " + m +
               "/ffprobe ] && [ -e " + m + "/exiftool ] && [ -e " + m +
               "/mediainfo ] && break\n  pause 0.1\ndone\n[ $i -lt 600 ] || exit 3\nprintf '%s' " +
               test::shell_quote(answer);
    };
    set_tool_paths(tools.write_tool("ffprobe", rendezvous("ffprobe", R"({"streams":[]})")));
    tools.write_tool("exiftool", rendezvous("exiftool", R"([{"FileName":"a.mkv"}])"));
    tools.write_tool("mediainfo", rendezvous("mediainfo", R"({"media":{"track":[]}})"));
    // exiftool and mediainfo are not in vornuConfig, so putting the tools dir first on PATH is how
    // the runner finds these scripts.
    env.set("PATH", tools.dir().string() + ":" + env_raw("PATH").value_or("/usr/bin:/bin"));
    const std::string file = dir.write_file("a.mkv", "x").string();

    IscanTypes types;
    types.exifToolScan = types.mediaInfoScan = true;
    // The fourth argument is false, so no verbose lines are expected here.
    ScanReadOutcomes reads = run_scan_reads(file, false, types, false, context);
    ASSERT_TRUE(reads.ffprobe.ok()) << reads.ffprobe.error();
    EXPECT_EQ(*reads.ffprobe, Json::parse(R"({"streams":[]})"));
    ASSERT_TRUE(reads.exiftool && reads.exiftool->ok()) << reads.exiftool->error();
    // exiftool's one-element array is unwrapped to its object, and mediainfo's "media" member is
    // returned on its own.
    EXPECT_EQ(**reads.exiftool, Json::parse(R"({"FileName":"a.mkv"})"));
    ASSERT_TRUE(reads.mediainfo && reads.mediainfo->ok()) << reads.mediainfo->error();
    EXPECT_EQ(**reads.mediainfo, Json::parse(R"({"track":[]})"));
    // closedCaptionScan was not set, so this optional stays empty.
    EXPECT_FALSE(reads.closed_captions);
    // One runner call served both of its reads.
    EXPECT_EQ(tools.calls("exiftool"), std::vector<std::string>{"-json " + file});
    // A single call per tool shows that the results were not obtained by running a tool twice.
    EXPECT_EQ(tools.calls("mediainfo"), std::vector<std::string>{"--Output=JSON " + file});
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
    // Every tracked process has been released once the reads return.
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(ScanReadsTest, OnlyTheReadsAskedForRunAndAreAnnouncedInTheirOrder) {
    test::write_recording_scanner_runner(dir.path());
    context.paths.appRootDir = dir.path();
    // With the runtime path cleared, the reads fall back to the recording runner written under
    // dir, and they fail with its error text.
    context.paths.runtimeExePath.clear();
    // ffprobe exits with 1 and prints nothing, so its read always fails with the parse error
    // checked below.
    set_tool_paths(tools.write_tool("ffprobe", "exit 1"));
    const std::string file = (dir.path() / "a.mkv").string();
    const struct {
        IscanTypes types;
        std::vector<std::string> announced;
    } cases[] = {
        {IscanTypes{}, {}},
        {IscanTypes{.mediaInfoScan = true}, {"INFO verbose:Running mediaInfo on file"}},
        {test::all_scans(),
         {"INFO verbose:Running exiftool on file", "INFO verbose:Running mediaInfo on file",
          "INFO verbose:Running ccextractor on file"}},
    };
    for (const auto& c : cases) {
        // Remembers the log size so only the lines of this call are compared. The log grows over
        // all three cases.
        const size_t logged = log.lines().size();
        ScanReadOutcomes reads = run_scan_reads(file, false, c.types, true, context);
        std::vector<std::string> lines = log.lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
        ASSERT_FALSE(lines.empty());
        // The ffprobe line is not a verbose line and always comes first, whatever types are asked
        // for.
        EXPECT_EQ(lines[0], "INFO Running FFprobe on file \"" + file + "\"");
        std::vector<std::string> announced;
        for (const auto& line : lines)
            if (line.rfind("INFO verbose:Running", 0) == 0) announced.push_back(line);
        EXPECT_EQ(announced, c.announced);

        EXPECT_EQ(reads.ffprobe.error(),
                  "Error while parsing FFprobe output on this file: \"" + file + "\"");
        // Each optional outcome exists exactly when its scan type was requested.
        EXPECT_EQ(reads.exiftool.has_value(), c.types.exifToolScan);
        if (reads.exiftool) {
            EXPECT_EQ(reads.exiftool->error(), "stand-in runner");
        }
        EXPECT_EQ(reads.mediainfo.has_value(), c.types.mediaInfoScan);
        if (reads.mediainfo) {
            EXPECT_EQ(reads.mediainfo->error(), "stand-in runner");
        }
        // With ccextractor pointing at a missing path, only presence is checked, not the error
        // text.
        EXPECT_EQ(reads.closed_captions.has_value(), c.types.closedCaptionScan);
    }
}

}  // namespace
}  // namespace vornu
