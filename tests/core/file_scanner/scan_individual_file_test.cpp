/*
 * Tests for scan_individual_file, which takes a request record, scans the file named by its "file"
 * text and returns a new record. The fixture points the app root at a temp dir holding a recording
 * scanner runner and supplies tool paths through the vornuConfig environment variable. The tests
 * check that a missing or non-text "file" stops the scan before any tool runs or any line is
 * logged. They also check which request keys reach the result, and that failing tools still yield
 * a record. file_field_text, the helper that yields the text or the "is required" error, is tested
 * on its own at the end.
 */
#include "core/file_scanner/scan_individual_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_scanner/file_object.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using test::all_scans;

namespace fs = std::filesystem;

// Every tool the scan could start records its calls; ffprobe answers with a
// plain description of one audio stream.
class ScanIndividualFileTest : public ::testing::Test {
  protected:
    // Runner calls are recorded under dir because appRootDir points there. The ffprobe script
    // always prints one mp3 audio stream, so each scan gets the same probe result.
    void SetUp() override {
        test::write_recording_scanner_runner(dir.path());
        context.paths.appRootDir = dir.path();
        context.logger = log.logger();
        Json config = Json::object();
        config["ffprobePath"] = tools.write_tool(
            "ffprobe", R"(printf '%s' '{"streams":[{"codec_type":"audio","codec_name":"mp3"}]}')");
        config["ccextractorPath"] = tools.write("CCExtractor 0.96\n", "exit 0");
        env.set("vornuConfig", json_dump_compact(config));
    }
    // calls() with no name holds the calls of the tool made by write(), which is the one
    // configured as ccextractorPath.
    bool nothing_started() const {
        return tools.calls("ffprobe").empty() && tools.calls().empty() &&
               test::recorded_runner_calls(dir.path()).empty();
    }

    test::TempDir dir;
    test::StandInTools tools;
    test::EnvGuard env;
    test::LogCapture log;
    ScanContext context;
};

// Numbers, booleans, null, arrays, objects, a missing key and a record that is not an object all
// fail the same way.
TEST_F(ScanIndividualFileTest, RecordWithoutATextFileIsRefusedBeforeAnything) {
    const char* records[] = {
        R"({})",
        R"({"_id":"/m/a.mp3","DB":"lib"})",
        R"({"file":7})",
        R"({"file":true})",
        R"({"file":null})",
        R"({"file":["/m/a.mp3"]})",
        R"({"file":{"path":"/m/a.mp3"}})",
        R"(["/m/a.mp3"])",
        R"(null)",
        R"("/m/a.mp3")",
    };
    for (const char* text : records) {
        // all_scans() asks for every optional read, so a refusal here shows the check runs before
        // any of them could start.
        auto result = scan_individual_file(Json::parse(text), ScanSettings{}, all_scans(), context);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), "file.file is required") << text;
    }
    // Nothing was started, nothing was recorded and nothing was logged, so the refusal happens
    // before any scanner work.
    EXPECT_TRUE(nothing_started());
    EXPECT_TRUE(log.lines().empty());
}

// Only "file", text "DB" and text "footprintId" are copied from the request. Other values fall
// back to "", and unknown keys are dropped.
TEST_F(ScanIndividualFileTest, OnlyFileDbAndFootprintReachTheRecord) {
    const std::string file = dir.write_file("m/a.mp3", "x").string();
    const struct {
        Json request;
        const char* db;
        const char* footprint;
    } cases[] = {
        {Json{{"file", file}}, "", ""},
        {Json{{"file", file}, {"DB", 7}, {"footprintId", nullptr}}, "", ""},
        {Json{{"file", file}, {"DB", "lib"}, {"footprintId", "fp"}}, "lib", "fp"},
        {Json{{"_id", "/server/a.mp3"},
              {"file", file},
              {"DB", ""},
              {"container", "avi"},
              {"HealthCheck", "Queued"},
              {"notARecordKey", 1}},
         "", ""},
    };
    // IscanTypes{} turns off every optional read, so ffprobe is the only tool each case runs.
    for (const auto& c : cases) {
        auto result = scan_individual_file(c.request, ScanSettings{}, IscanTypes{}, context);
        ASSERT_TRUE(result) << c.request << ": " << result.error();
        // _id always comes from the file text, even when the request carries its own "_id".
        EXPECT_EQ((*result)["_id"], file);
        EXPECT_EQ((*result)["file"], file);
        EXPECT_EQ((*result)["DB"], c.db) << c.request;
        EXPECT_EQ((*result)["footprintId"], c.footprint) << c.request;
        // container and HealthCheck are recomputed or reset, never taken from the request, so
        // "avi" and "Queued" do not survive.
        EXPECT_EQ((*result)["container"], "mp3");
        EXPECT_EQ((*result)["HealthCheck"], "");
        EXPECT_FALSE(result->contains("notARecordKey"));
        EXPECT_EQ((*result)["fileMedium"], "audio");
    }
    // Four cases with one ffprobe call each gives 4.
    EXPECT_EQ(tools.calls("ffprobe").size(), 4u);
}

// An empty path is still scanned rather than refused, because file_field_text accepts the empty
// string.
TEST_F(ScanIndividualFileTest, EmptyFileTextIsScanned) {
    auto result = scan_individual_file(Json{{"file", ""}}, ScanSettings{}, IscanTypes{}, context);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["_id"], "");
    // The recorded call line joins arguments with spaces, so an empty last argument leaves a
    // trailing space.
    ASSERT_EQ(tools.calls("ffprobe").size(), 1u);
    // The empty path is ffprobe's last argument.
    EXPECT_EQ(tools.calls("ffprobe")[0].back(), ' ');
}

// Both tool paths point at a file that does not exist, so every read fails.
TEST_F(ScanIndividualFileTest, FailingToolsStillGiveARecord) {
    Json config = Json::object();
    // The setting is replaced here, after SetUp has already written a working configuration.
    config["ffprobePath"] = (dir.path() / "none").string();
    config["ccextractorPath"] = (dir.path() / "none").string();
    env.set("vornuConfig", json_dump_compact(config));
    auto result = scan_individual_file(Json{{"file", "/m/missing.mkv"}}, ScanSettings{},
                                       all_scans(), context);
    ASSERT_TRUE(result) << result.error();
    for (const char* read : {"ffProbeRead", "exiftoolRead", "mediaInfoRead", "closedCaptionRead"}) {
        // A failed read is stored as a JSON-quoted message. Only the plain text "success" marks a
        // pass, as passing_record in the self-test file shows.
        EXPECT_EQ(get_scanner_read(*result, read).front(), '"') << read;
    }
    EXPECT_TRUE(result->contains("scanLog"));
}

// file_field_text returns the key's text, or the error "file.<key> is required" when the value is
// not a string or the record is not an object.
TEST(FileFieldText, TextOrRequiredError) {
    const Json record = Json::parse(R"({"file":"","DB":7,"n":null})");
    // An empty string counts as text, not as missing.
    EXPECT_EQ(*file_field_text(record, "file"), "");
    const struct {
        Json record;
        const char* key;
    } failures[] = {{record, "DB"}, {record, "n"}, {record, "missing"}, {Json::array(), "file"}};
    for (const auto& c : failures) {
        auto text = file_field_text(c.record, c.key);
        ASSERT_FALSE(text) << c.key;
        EXPECT_EQ(text.error(), std::string("file.") + c.key + " is required");
    }
}

}  // namespace
}  // namespace vornu
