/*
 * Tests the download of an update archive: how a Content-Length text is parsed, how progress is
 * logged, how an expected SHA-256 digest decides whether the file stays, and which error texts
 * failures carry. The DownloadUpdateFile fixture joins a FakeServerSession's base URL with a path,
 * writes every download to one target file in a temporary folder, and captures the logger's lines.
 * Tests reuse that target across phases and delete the log file between them, so each expected
 * list of lines holds only the phase just run. Each reply is set on the server before the download
 * that reads it.
 */
#include "node/auto_updates/download_update_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "node/utils/plain_fetch.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Accepted text is one or more ASCII digits, with at most one leading plus, whose value fits 64
// bits; every other text gives 0, the same result as a real "0". The two long cases sit on the
// edge: 18446744073709551615 is the largest uint64_t, and one more is refused with 0.
TEST(ParseContentLength, DecimalDigitsWithAnOptionalPlusWithin64Bits) {
    const std::pair<std::string, uint64_t> cases[] = {
        {"1024", 1024}, {"+1024", 1024},
        {"0", 0},       {"18446744073709551615", 18446744073709551615ull},
        {"-5", 0},      {"1e6", 0},
        {"", 0},        {"+", 0},
        {" 12", 0},     {"18446744073709551616", 0},
        {"++1", 0},     {"12 ", 0},
    };
    // The input text goes into any failure message, so a failing case can be told apart.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parse_content_length(text), value) << text;
}

class DownloadUpdateFile : public ::testing::Test {
  protected:
    // The digest stays empty unless a test passes one.
    Status download(const std::string& path, const std::optional<std::string>& digest = {}) {
        return download_update_file(server.base_url() + path, target, log.logger(),
                                    plain_fetch_limits(), digest);
    }
    std::string url(const std::string& path) const { return server.base_url() + path; }

    test::FakeServerSession server;
    test::TempDir dir;
    test::LogCapture log;
    // Every download in a test writes to this same path, so later phases overwrite or delete what
    // earlier ones left.
    fs::path target = dir.path() / "Vornu_Node_2.82.01_1.zip.downloading";
};

TEST_F(DownloadUpdateFile, ProgressComesInStepsOfTenPointsOnlyWithAKnownLength) {
    // Twenty chunks of 5 %: a line at 10, 20, ... 100.
    Json chunks = Json::array();
    for (int i = 0; i < 20; ++i)
        chunks.push_back({{"data", std::string(500, 'a' + i % 26)}});
    server.set_reply(
        "GET", "/stepwise",
        {{"action", "chunks"}, {"headers", {{"Content-Length", "10000"}}}, {"chunks", chunks}});
    ASSERT_TRUE(download("/stepwise").ok());
    Lines progress;
    for (const std::string& line : log.lines()) {
        if (line.find("Download progress") != std::string::npos) progress.push_back(line);
    }
    // Chunks may arrive merged in fewer reads, so the count of progress lines is bounded rather
    // than fixed; with 10 % steps there can be at most ten.
    ASSERT_GE(progress.size(), 1u);
    ASSERT_LE(progress.size(), 10u);
    int last = 0;
    for (const std::string& line : progress) {
        // The percentage is the text after the last space: for "Download progress: 40%", stoi
        // reads "40%" and stops at the '%', giving 40.
        const int percent = std::stoi(line.substr(line.rfind(' ') + 1));
        // Each line must be at least ten points above the one before, starting from 0.
        EXPECT_GE(percent, last + 10) << line;
        last = percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(fs::file_size(target), 10000u);

    // Without a length: no progress line at all.
    fs::remove(log.logger().path);
    server.set_reply("GET", "/unknown", {{"action", "chunks"}, {"chunks", chunks}});
    ASSERT_TRUE(download("/unknown").ok());
    EXPECT_EQ(log.lines(),
              (Lines{"INFO [AutoUpdate] Downloading " + url("/unknown") + " to " + target.string(),
                     "INFO [AutoUpdate] Downloaded " + url("/unknown") + " to \"" +
                         target.string() + "\""}));

    // A body read at once: one line, for 100 %.
    fs::remove(log.logger().path);
    server.set_reply("GET", "/small", {{"body", "tiny archive"}});
    ASSERT_TRUE(download("/small").ok());
    EXPECT_EQ(log.count("INFO [AutoUpdate] Download progress: 100%"), 1u);
    // Three lines: the start, the single 100 % line and the finish; the 100 % line shows this
    // plain body reply carries a known length.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(test::read_file(target), "tiny archive");
}

TEST_F(DownloadUpdateFile, TheDigestDecidesWhetherTheArchiveStaysAndAMismatchIsLoggedWithBoth) {
    server.set_reply("GET", "/archive", {{"body", "the build"}});
    // upper is the same digest with its hex letters upper-cased, which must also be accepted.
    const std::string digest = sha256_hex("the build");
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const std::string& good : {digest, upper}) {
        ASSERT_TRUE(download("/archive", good).ok());
        EXPECT_EQ(test::read_file(target), "the build");
    }
    const std::string other = sha256_hex("another build");
    // Mismatches: another build's digest, text that is not hex, one character short (63), one
    // character long (65), and an empty string; each is quoted back as given, while the actual
    // digest is lowercase.
    for (const std::string& bad :
         {other, std::string("not a digest"), digest.substr(0, 63), digest + "0", std::string()}) {
        SCOPED_TRACE(bad);
        fs::remove(log.logger().path);
        const Status result = download("/archive", bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Archive digest mismatch: expected " + bad + ", got " + digest);
        // A mismatch deletes the downloaded file; the 9 in the expected log line is the byte
        // length of "the build".
        EXPECT_FALSE(fs::exists(target));
        // Never reported as downloaded, and the log says why.
        EXPECT_EQ(
            log.lines(),
            (Lines{"INFO [AutoUpdate] Downloading " + url("/archive") + " to " + target.string(),
                   "INFO [AutoUpdate] Download progress: 100%",
                   "ERROR [AutoUpdate] Archive digest mismatch: expected " + bad + ", got " +
                       digest + " (9 bytes from " + url("/archive") + ")"}));
    }
}

TEST_F(DownloadUpdateFile, FailuresKeepTheirTexts) {
    server.set_reply("GET", "/missing", {{"status", 404}});
    // A 404 reply gives just "HTTP" and the code as the error text.
    EXPECT_EQ(download("/missing").error(), "HTTP 404");
    // The server announces 20 bytes but sends 10, so the error reports the 10 still owed: 20 - 10
    // = 10.
    server.set_reply("GET", "/short",
                     {{"action", "short-body"}, {"body", "0123456789"}, {"contentLength", 20}});
    const Status shortBody = download("/short");
    ASSERT_FALSE(shortBody.ok());
    EXPECT_NE(shortBody.error().find("10 bytes remaining"), std::string::npos) << shortBody.error();
    // What was read stays until the next attempt deletes it.
    EXPECT_EQ(test::read_file(target), "0123456789");
    // A folder where the file belongs: the system's text.
    fs::remove(target);
    fs::create_directories(target);
    server.set_reply("GET", "/archive", {{"body", "x"}});
    // With a folder at the target, the error is the system's own text for that case.
    EXPECT_EQ(download("/archive").error(), "Is a directory");
    // A link in place of the file is not followed, dangling or not.
    fs::remove(target);
    fs::create_symlink(dir.path() / "elsewhere", target);
    // The error is the system's text for ELOOP, and nothing is created where the link points.
    EXPECT_EQ(download("/archive").error(), "Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    // The version store is not the node's server: no key, no header of the node's.
    for (const Json& record : server.requests()) {
        EXPECT_TRUE(test::recorded_header_values(record, "x-api-key").empty());
        EXPECT_TRUE(test::recorded_header_values(record, "x-vornu-request-source").empty());
    }
}

}  // namespace
}  // namespace vornu
