/*
 * Tests job marker handling. job_marker_path names the marker beside a file, or returns the file
 * itself when it already ends in the marker suffix. parse_job_marker takes the job id from marker
 * text, accepting an object with a string jobId or a one-element string array. Any other text logs
 * one ERROR and yields an empty id. read_job_id_marker behaves the same way when the path is
 * anything but a regular UTF-8 file within kJobMarkerMaxBytes.
 */
#include "core/cache_clean_utils/job_marker.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

TEST(JobMarkerPath, MarkerNameBesideTheFileOrTheMarkerItself) {
    EXPECT_EQ(job_marker_path("/c/a.mkv"), "/c/a.mkv.vornu");
    // The suffix match is case-sensitive, so a file ending in ".VORNU" gets the suffix appended.
    EXPECT_EQ(job_marker_path("/c/a.vornu"), "/c/a.vornu");
    EXPECT_EQ(job_marker_path("/c/a.VORNU"), "/c/a.VORNU.vornu");
    EXPECT_EQ(job_marker_path("x"), "x.vornu");
    EXPECT_EQ(job_marker_path(""), ".vornu");
}

TEST(ParseJobMarker, AcceptedFormsAndFaults) {
    struct Case {
        std::string text;
        std::string job_id;
        bool logs_error;
    };
    // Surrounding whitespace is allowed. A missing jobId, an empty array or an empty string gives
    // an empty id with no error. A second jobId, trailing text, a second document, or a wrong type
    // is an error.
    const std::vector<Case> cases = {
        {R"({"jobId":"j1"})", "j1", false},
        {R"({"jobId":"j1","other":[1,2]})", "j1", false},
        {R"({"other":{"jobId":5},"jobId":"j1","more":[["x"]]})", "j1", false},
        {" \t\r\n{\"jobId\":\"j1\"}\n", "j1", false},
        {"{}", "", false},
        {"[]", "", false},
        {R"([""])", "", false},
        {R"(["j1"])", "j1", false},
        {R"({"jobId":5})", "", true},
        {R"({"jobId":null})", "", true},
        {R"({"jobId":{"a":"j1"}})", "", true},
        {R"({"jobId":"j1","jobId":"j1"})", "", true},
        {R"({"jobId":"j1"}x)", "", true},
        {R"({"jobId":"j1"} {})", "", true},
        {R"(["j1","j2"])", "", true},
        {R"([5])", "", true},
        {R"([["j1"]])", "", true},
        {R"("j1")", "", true},
        {"5", "", true},
        {"", "", true},
        {"{\"jobId\":\"j1\"", "", true},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        // An error shows only in the log; the returned id is empty whether or not there was a
        // fault.
        EXPECT_EQ(parse_job_marker(c.text, log.logger()), c.job_id) << c.text;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.logs_error ? 1u : 0u) << c.text;
        if (c.logs_error) {
            EXPECT_TRUE(lines[0].starts_with("ERROR ")) << c.text;
        }
    }
}

TEST(ParseJobMarker, ErrorTextsNameTheFault) {
    test::LogCapture log;
    parse_job_marker(R"({"jobId":"a","jobId":"b"})", log.logger());
    parse_job_marker(R"({"jobId":5})", log.logger());
    parse_job_marker(R"(["a","b"])", log.logger());
    parse_job_marker("true", log.logger());
    // Each fault gives exactly one line, in the order of the calls.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ERROR duplicate field `jobId`",
                               "ERROR invalid type: integer `5`, expected a string",
                               "ERROR invalid length 2, expected struct VornuInfo with 1 element",
                               "ERROR invalid type: boolean `true`, expected struct VornuInfo",
                           }));
}

// Only a regular file of at most 1 MiB is read; anything else named like a
// marker is one ERROR line and no job id, and never blocks the reader.
TEST(ReadJobIdMarker, ReadsOnlySmallRegularFiles) {
    test::TempDir dir;
    const std::string root = dir.str();
    dir.write_file("plain.mkv.vornu", R"({"jobId":"j1"})");
    dir.write_file("own.vornu", R"(["j2"])");
    dir.write_file("target.json", R"({"jobId":"j3"})");
    fs::create_symlink(dir.path() / "target.json", dir.path() / "linked.mkv.vornu");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.mkv.vornu");
    // Opening a FIFO for reading would block, so it must be refused by its type before any read.
    ASSERT_EQ(::mkfifo((root + "/fifo.mkv.vornu").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.mkv.vornu");
    const std::string padded = R"({"jobId":"j4"})";
    // full is exactly kJobMarkerMaxBytes long and is read. large is one byte over and is refused.
    dir.write_file("full.mkv.vornu", padded + std::string(kJobMarkerMaxBytes - padded.size(), ' '));
    dir.write_file("large.mkv.vornu",
                   padded + std::string(kJobMarkerMaxBytes - padded.size() + 1, ' '));
    // The lone byte after "caf" is not valid UTF-8, so decoding the file fails.
    dir.write_file("latin1.mkv.vornu", "{\"jobId\":\"caf\xe9\"}");

    struct Case {
        std::string path;
        std::string job_id;
        std::vector<std::string> lines;
    };
    // The link is followed, so linked.mkv yields its target's id. A dangling link reads like a
    // missing file, with no error.
    const std::vector<Case> cases = {
        {"plain.mkv", "j1", {}},
        {"own.vornu", "j2", {}},
        {"linked.mkv", "j3", {}},
        {"missing.mkv", "", {}},
        {"dangling.mkv", "", {}},
        {"fifo.mkv", "", {"ERROR not a regular file"}},
        {"folder.mkv", "", {"ERROR Is a directory"}},
        {"full.mkv", "j4", {}},
        {"large.mkv", "", {"ERROR File too large"}},
        {"latin1.mkv", "", {"ERROR stream did not contain valid UTF-8"}},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(read_job_id_marker(root + "/" + c.path, log.logger()), c.job_id) << c.path;
        EXPECT_EQ(log.lines(), c.lines) << c.path;
    }
}

}  // namespace
}  // namespace vornu
