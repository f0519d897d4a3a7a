/*
 * Tests the MediaInfo read, which, like the exiftool read, goes through the scanner-tool runner,
 * and the step that records its result into a file record. One test runs the real runner on the
 * bundled clip. The others swap in a recording runner in a temp directory to check the exact
 * request sent, and that an empty path fails before any runner starts.
 */
#include "core/file_scanner/run_media_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The bundled clip; MediaInfo is expected to report its first track's format as Matroska.
const std::string kClip = std::string(VORNU_APP_DIR) + "/assets/app/testfiles/h264-CC.mkv";

class RunMediaInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = log.logger();
    }
    // Moves the app root to the temp directory that holds the recording runner and clears the
    // runtime path, so the test sees exactly the requests sent.
    void use_recording_runner() {
        test::write_recording_scanner_runner(dir.path());
        context.paths.appRootDir = dir.path();
        context.paths.runtimeExePath.clear();
    }
    test::TempDir dir;
    test::LogCapture log;
    ScanContext context;
};

TEST_F(RunMediaInfoTest, ReadsTheContainerFormatOfTheTestClip) {
    auto read = run_media_info(kClip, context);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["track"][0]["Format"], "Matroska");
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// Unlike the exiftool read, an empty path is refused here before any runner starts, and the read
// itself logs nothing.
TEST_F(RunMediaInfoTest, EmptyPathFailsWithoutStartingARunner) {
    use_recording_runner();
    auto read = run_media_info("", context);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "No file received!");
    EXPECT_TRUE(test::recorded_runner_calls(dir.path()).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RunMediaInfoTest, AsksTheRunnerForMediaInfoOnly) {
    use_recording_runner();
    // Quotes in the path show up JSON-escaped in the request, and only mediaInfoScan is set.
    auto read = run_media_info("/media/a \"b\".mkv", context);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stand-in runner");
    EXPECT_EQ(test::recorded_runner_calls(dir.path()),
              std::vector<std::string>{R"({"mode":"scannerTool.read","file":"/media/a \"b\".mkv",)"
                                       R"("exifToolScan":false,"mediaInfoScan":true,)"
                                       R"("runningInFlatpak":false})"});
}

// An error logs two ERROR lines, a fixed header and then the message, and stores the message as a
// JSON string: 17 characters plus two quotes make 19. A later success on the same record
// overwrites the read and logs nothing, so the count of lines stays at two.
TEST(RecordMediainfoResult, SuccessOrTwoErrorLinesAndQuotedMessage) {
    test::LogCapture log;
    Json record = build_file_object("", "");
    ScanToolResults results = new_scan_tool_results();
    record_mediainfo_result(record, results, make_error("No file received!"), log.logger());
    EXPECT_EQ(results.mediainfo.status, "error");
    EXPECT_EQ(results.mediainfo.data, Json::object());
    const std::string stored = get_scanner_read(record, "mediaInfoRead");
    EXPECT_EQ(stored, "\"No file received!\"");
    EXPECT_EQ(stored.size(), 19u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Error running MediaInfo 3",
                                                     "ERROR No file received!"}));

    record_mediainfo_result(record, results, Json::object({{"track", Json::array()}}),
                            log.logger());
    EXPECT_EQ(results.mediainfo.status, "success");
    EXPECT_EQ(get_scanner_read(record, "mediaInfoRead"), "success");
    EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace vornu
