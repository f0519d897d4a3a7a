/*
 * Tests the exiftool read, which goes through a scanner-tool runner script found under the app
 * root, and the step that records its result into a file record. One test runs the real runner on
 * the bundled clip. The others point the app root at a temp directory that holds either a
 * recording runner or a hand-written script, and clear the runtime path, so that the exact request
 * sent and the error returned can be checked. Each test gets a fresh fixture, so the context and
 * the log capture are never shared between tests.
 */
#include "core/file_scanner/run_exif_tool.h"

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

// The bundled clip; the tests expect exiftool to report an image size of 1920x1080 for it.
const std::string kClip = std::string(VORNU_APP_DIR) + "/assets/app/testfiles/h264-CC.mkv";

class RunExifToolTest : public ::testing::Test {
  protected:
    // Points the context at the built app tree and its runtime executable, and routes the scan's
    // logger into the capture so that tests can read back its lines.
    void SetUp() override {
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = log.logger();
    }
    test::TempDir dir;
    test::LogCapture log;
    ScanContext context;
};

TEST_F(RunExifToolTest, ReadsTheImageSizeOfTheTestClip) {
    auto read = run_exif_tool(kClip, context);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["ImageSize"], "1920x1080");
    // Once the read has returned, no child it started may remain in the process tracker.
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// An empty path is not rejected by this read. It reaches the runner as an empty "file" with only
// exifToolScan set, and the runner's own error text comes back unchanged as the read's error.
TEST_F(RunExifToolTest, EmptyPathIsSentToTheRunnerUnchanged) {
    test::write_recording_scanner_runner(dir.path());
    context.paths.appRootDir = dir.path();
    context.paths.runtimeExePath.clear();
    auto read = run_exif_tool("", context);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stand-in runner");
    EXPECT_EQ(
        test::recorded_runner_calls(dir.path()),
        std::vector<std::string>{R"({"mode":"scannerTool.read","file":"","exifToolScan":true,)"
                                 R"("mediaInfoScan":false,"runningInFlatpak":false})"});
}

TEST_F(RunExifToolTest, RunnerErrorsArePassedOnUnchanged) {
    // The script answers only after its input ends, so the read must close the runner's stdin to
    // get a reply. The reply holds ok but no value, which the read must turn into the fixed error
    // below rather than treat as a success.
    dir.write_file("srcug/vask/scanner-tool-runner/run-scanner-tool.js",
                   "process.stdin.resume();\n"
                   "process.stdin.on('end', () => console.log(JSON.stringify({ ok: true })));\n");
    context.paths.appRootDir = dir.path();
    context.paths.runtimeExePath.clear();
    auto read = run_exif_tool("/media/x.mkv", context);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Scanner tool runner response did not include a value");
}

// Recording a success stores the data and marks the read "success" without logging anything.
// Recording an error resets the data to an empty object, logs the message at ERROR and stores the
// message as a JSON string, so its inner quotes come back escaped.
TEST(RecordExiftoolResult, SuccessOrLoggedQuotedMessage) {
    test::LogCapture log;
    Json record = build_file_object("", "");
    ScanToolResults results = new_scan_tool_results();
    record_exiftool_result(record, results, Json::array({1}), log.logger());
    EXPECT_EQ(results.exiftool.status, "success");
    EXPECT_EQ(results.exiftool.data, Json::array({1}));
    EXPECT_EQ(get_scanner_read(record, "exiftoolRead"), "success");
    EXPECT_TRUE(log.lines().empty());

    // The same record and results are reused here, so this error overwrites the earlier success.
    record_exiftool_result(record, results, make_error("bad \"tag\""), log.logger());
    EXPECT_EQ(results.exiftool.status, "error");
    EXPECT_EQ(results.exiftool.data, Json::object());
    EXPECT_EQ(get_scanner_read(record, "exiftoolRead"), R"("bad \"tag\"")");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR bad \"tag\""});
}

}  // namespace
}  // namespace vornu
