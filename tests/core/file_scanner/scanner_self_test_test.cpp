/*
 * Tests for the scanner self-test. check_scanner_test_record logs one line for each of four checks
 * on a scanned record and returns true when the run counts as failed. run_scanner_tests scans a
 * bundled clip, logs opening lines, then logs the four check results and an end marker. A failed
 * caption check logs a WARN line followed by a note. It counts as a failure only when runTests is
 * exactly "true". The fixture replaces ccextractor with a script, because the app tree has none.
 */
#include "core/file_scanner/scanner_self_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_scanner/file_object.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The line logged right after any CCExtractor warning.
const std::string kNote =
    "CCExtractor is only used to detect closed captions in video files. If you are not needing "
    "to detect closed captions, you can ignore this message.";

// A record on which all four checks pass.
Json passing_record() {
    // Plain "success" text is what each check requires of its read status. A quoted or differently
    // cased status fails.
    Json record = build_file_object("", "");
    for (const char* read : {"ffProbeRead", "exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
        set_scanner_read_str(record, read, "success");
    }
    // The checks compare exact values: codec "h264", ImageSize "1920x1080", a non-empty mediaInfo
    // object and the boolean true for captions.
    record["ffProbeData"] = Json::parse(R"({"streams":[{"codec_name":"h264"}]})");
    record["meta"] = Json{{"ImageSize", "1920x1080"}};
    record["mediaInfo"] = Json::parse(R"({"track":[{"Format":"Matroska"}]})");
    record["hasClosedCaptions"] = true;
    return record;
}

// The four lines logged in order when every check passes.
const std::vector<std::string> kPassLines = {
    "INFO Scanner test 1: FFprobe working", "INFO Scanner test 2: Exiftool working",
    "INFO Scanner test 3: Mediainfo working", "INFO Scanner test 4: CCExtractor working"};

// check_scanner_test_record returns false when nothing failed.
TEST(CheckScannerTestRecord, AllFourPass) {
    test::LogCapture log;
    EXPECT_FALSE(check_scanner_test_record(passing_record(), log.logger()));
    EXPECT_EQ(log.lines(), kPassLines);
}

TEST(CheckScannerTestRecord, FailureLinesCarryTheReadStatus) {
    // The caption check is run on this platform, so its WARN line and note appear.
    EXPECT_TRUE(closed_captions_expected());  // linux_x64
    const struct {
        void (*change)(Json&);
        size_t line;  // which of the four lines changes
        std::string failure_line;
    } cases[] = {
        {[](Json& r) { r["ffProbeData"]["streams"][0]["codec_name"] = "hevc"; }, 0,
         "ERROR Scanner test 1: FFprobe not working:success"},
        {[](Json& r) { r["ffProbeData"]["streams"][0]["codec_name"] = "H264"; }, 0,
         "ERROR Scanner test 1: FFprobe not working:success"},
        {[](Json& r) { r["ffProbeData"] = Json::object(); }, 0,
         "ERROR Scanner test 1: FFprobe not working:success"},
        {[](Json& r) { set_scanner_read(r, "ffProbeRead", "\"silent\""); }, 0,
         "ERROR Scanner test 1: FFprobe not working:\"silent\""},
        {[](Json& r) { json_object_remove(r["scannerReads"], "exiftoolRead"); }, 1,
         "ERROR Scanner test 2: Exiftool not working:"},
        {[](Json& r) { r["meta"]["ImageSize"] = "1920X1080"; }, 1,
         "ERROR Scanner test 2: Exiftool not working:success"},
        {[](Json& r) { r["scannerReads"]["exiftoolRead"] = 1; }, 1,
         "ERROR Scanner test 2: Exiftool not working:"},
        {[](Json& r) { r["mediaInfo"] = Json::object(); }, 2,
         "ERROR Scanner test 3: Mediainfo not working:success"},
        {[](Json& r) { set_scanner_read(r, "mediaInfoRead", "Success"); }, 2,
         "ERROR Scanner test 3: Mediainfo not working:Success"},
        {[](Json& r) { r["hasClosedCaptions"] = "true"; }, 3,
         "WARN Scanner test 4: CCExtractor not working:success "},
        {[](Json& r) { r["hasClosedCaptions"] = 1; }, 3,
         "WARN Scanner test 4: CCExtractor not working:success "},
        {[](Json& r) { r.erase("scannerReads"); }, 99, ""},
    };
    // Each case changes one field of a passing record and expects only that check's line to
    // change. Its status text is appended after the colon, empty when the read is missing or not a
    // string.
    for (const auto& c : cases) {
        test::LogCapture log;
        Json record = passing_record();
        c.change(record);
        const bool failed = check_scanner_test_record(record, log.logger());
        // Without scannerReads the run fails at the first check with an empty status. The other
        // lines are not compared in that case.
        if (c.line == 99) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(log.lines()[0], "ERROR Scanner test 1: FFprobe not working:");
            continue;
        }
        std::vector<std::string> expected = kPassLines;
        expected[c.line] = c.failure_line;
        // A caption failure adds kNote as an extra line after its WARN line, so the expected list
        // grows to five.
        if (c.line == 3) expected.push_back(kNote);  // the note's own line
        EXPECT_EQ(log.lines(), expected) << c.failure_line;
        // A caption failure alone does not count without runTests.
        EXPECT_EQ(failed, c.line != 3) << c.failure_line;
    }
}

// Failing captions change the return value only for the exact text "true". An unset value, "TRUE"
// and a trailing space are all ignored.
TEST(CheckScannerTestRecord, CaptionFailureCountsOnlyWithRunTestsExactlyTrue) {
    test::EnvGuard env;
    Json record = passing_record();
    record["hasClosedCaptions"] = false;
    const struct {
        const char* run_tests;
        bool failed;
    } cases[] = {{nullptr, false}, {"TRUE", false}, {"true ", false}, {"true", true}};
    for (const auto& c : cases) {
        if (c.run_tests) {
            env.set("runTests", c.run_tests);
        } else {
            env.unset("runTests");
        }
        test::LogCapture log;
        EXPECT_EQ(check_scanner_test_record(record, log.logger()), c.failed)
            << (c.run_tests ? c.run_tests : "unset");
    }
}

class ScannerSelfTest : public ::testing::Test {
  protected:
    // runTests is unset so that caption failures stay warnings unless a test sets it.
    void SetUp() override {
        env.unset("runTests");
        context.paths.appRootDir = VORNU_APP_DIR;
        context.paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        context.logger = log.logger();
        // The production tree ships no ccextractor: a stand-in that sees
        // captions in a file that exists, and fails like the tool otherwise.
        use_ccextractor(
            tools.write("CCExtractor 0.96\n",
                        "[ -f \"$5\" ] || { printf 'Failed to open input\\n' >&2; exit 5; }\n"
                        "pause 0.1; printf 'Caption block\\n' >&2; pause 5"));
    }
    // Records the path for opening() and replaces the whole config with only ccextractorPath, so
    // ffprobe is logged at its default /usr/bin/ffprobe.
    void use_ccextractor(const std::string& path) {
        ccextractor = path;
        env.set("vornuConfig", json_dump_compact(Json{{"ccextractorPath", path}}));
    }
    // head and tail clamp to the log size, so asking for more lines than exist returns every line.
    std::vector<std::string> head(size_t n) const {
        auto lines = log.lines();
        lines.resize(std::min(n, lines.size()));
        return lines;
    }
    std::vector<std::string> tail(size_t n) const {
        auto lines = log.lines();
        if (lines.size() > n) lines.erase(lines.begin(), lines.end() - n);
        return lines;
    }
    // The four lines every run logs before scanning, including both configured tool paths.
    std::vector<std::string> opening() const {
        return {"INFO " + std::string(kScannerTestsStart), "INFO ffprobePath:\"/usr/bin/ffprobe\"",
                "INFO ccextractorPath:\"" + ccextractor + "\"",
                "INFO Scanner test: Scanning file start"};
    }

    test::EnvGuard env;
    test::StandInTools tools;
    test::LogCapture log;
    ScanContext context;
    std::string ccextractor;
};

// Six closing lines: the scan end, four passes and the end marker.
TEST_F(ScannerSelfTest, StagedTreePassesAllFourChecks) {
    EXPECT_FALSE(run_scanner_tests(context));
    EXPECT_EQ(head(4), opening());
    std::vector<std::string> closing = {"INFO Scanner test: Scanning file end"};
    closing.insert(closing.end(), kPassLines.begin(), kPassLines.end());
    closing.push_back("INFO " + std::string(kScannerTestsEnd));
    EXPECT_EQ(tail(6), closing);
    const std::string clip = std::string(VORNU_APP_DIR) + "/assets/app/testfiles/h264-CC.mkv";
    // The last ccextractor call shows the fixed argument order ending with the clip path.
    EXPECT_EQ(tools.calls().back(), "--debug --stdout --endat 01:00 " + clip);
}

// With only srcug and runtime linked into a fresh root, the clip is absent, so the first three
// checks fail and the return value is true.
TEST_F(ScannerSelfTest, MissingTestFileFailsTheFirstThreeAndWarnsOnTheFourth) {
    // The staged runner and runtime, but no assets.
    test::TempDir app;
    fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "srcug", app.path() / "srcug");
    fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "runtime", app.path() / "runtime");
    context.paths.appRootDir = app.path();
    context.paths.runtimeExePath = app.path() / "runtime" / "Vornu_Node_Runtime";
    const std::string clip = app.str() + "/assets/app/testfiles/h264-CC.mkv";

    EXPECT_TRUE(run_scanner_tests(context));
    EXPECT_EQ(head(4), opening());
    // exiftool and mediainfo report the same quoted "File not found" text. ffprobe reports its
    // empty result instead.
    const std::string missing = "\"File not found: " + clip + "\"";
    EXPECT_EQ(tail(7), (std::vector<std::string>{
                           "INFO Scanner test: Scanning file end",
                           "ERROR Scanner test 1: FFprobe not working:"
                           "\"FFprobe was unable to extract any data from this file: \\\"" +
                               clip + "\\\" as the FFprobe result is {}\"",
                           "ERROR Scanner test 2: Exiftool not working:" + missing,
                           "ERROR Scanner test 3: Mediainfo not working:" + missing,
                           "WARN Scanner test 4: CCExtractor not working:"
                           "\"Unable to run CCExtractor exit code 5\" ",
                           kNote, "INFO " + std::string(kScannerTestsEnd)}));
}

// A ccextractor path that does not exist is reported as exit code 1.
const std::vector<std::string> kCaptionStartFailure = {
    "WARN Scanner test 4: CCExtractor not working:\"Unable to run CCExtractor exit code 1\" ",
    kNote, "INFO " + std::string(kScannerTestsEnd)};

// Without runTests a caption failure leaves the return value false while the first three checks
// still pass.
TEST_F(ScannerSelfTest, CaptionFailureIsAWarningWithoutRunTests) {
    use_ccextractor((tools.dir() / "no-ccextractor").string());
    EXPECT_FALSE(run_scanner_tests(context));
    EXPECT_EQ(head(4), opening());
    auto lines = tail(6);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              std::vector<std::string>(kPassLines.begin(), kPassLines.begin() + 3));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), kCaptionStartFailure);
}

// runTests set to "true" makes the same caption failure fail the run.
TEST_F(ScannerSelfTest, CaptionFailureFailsWithRunTestsOnThisPlatform) {
    env.set("runTests", "true");
    use_ccextractor((tools.dir() / "no-ccextractor").string());
    EXPECT_TRUE(run_scanner_tests(context));
    EXPECT_EQ(tail(3), kCaptionStartFailure);
    // The self-test's settings under runTests: verbose scan lines.
    EXPECT_EQ(log.count("INFO verbose:Running ccextractor on file"), 1u);
}

}  // namespace
}  // namespace vornu
