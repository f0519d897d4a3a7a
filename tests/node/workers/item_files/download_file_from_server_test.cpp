// The working-file download against the fake server: exact request, exact
// bytes on disk, the files beside the working path, and the failure texts.
#include "node/workers/item_files/download_file_from_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "core/utf8.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/long_names.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on every run, and the varied bytes would expose a chunk
// written in the wrong place.
std::string pseudo_random_bytes(size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Each test gets its own environment, temp folder and fake server that answers every POST with 200
// and an empty object, and works on cache/a.mkv with its derived side paths.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        connection = *parse_server_url(server.base_url(), "key");
        working = (dir.path() / "cache" / "a.mkv").string();
        fs::create_directories(dir.path() / "cache");
        paths = download_temp_paths(working);
    }

    // Only the download endpoint's reply changes; other POSTs keep the default.
    void reply_with(const Json& reply) { server.set_reply("POST", FILE_DOWNLOAD_PATH, reply); }

    // Runs the download with fixed paths and ids, collecting every progress update; the stop check
    // is empty unless given.
    Status download(DownloadLimits limits = {}, std::function<bool()> stop = {}) {
        return download_file_from_server(
            {.connection = connection,
             .localPath = working,
             .serverPath = "/srv/media/a.mkv",
             .nodeID = "n1",
             .workerId = "w1",
             .job = job,
             .progressSink = [this](const Json& p) { progress.push_back(p); },
             .limits = limits,
             .stopRequested = std::move(stop)});
    }

    // Names in the cache folder, sorted so comparisons do not depend on directory order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path() / "cache"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::FakeServerSession server;
    ServerConnection connection;
    std::string working;
    DownloadTempPaths paths;
    // The info files the tests expect hold only jobId, although the job also carries a file.
    Json job = {{"jobId", "j1"}, {"file", "/srv/media/a.mkv"}};
    std::vector<Json> progress;
};

// Each side path is the working path with a suffix appended.
TEST(DownloadTempPaths, AreTextAppendedToThePath) {
    const DownloadTempPaths paths = download_temp_paths("/c/a.mkv");
    EXPECT_EQ(paths.tempPath, "/c/a.mkv.temp");
    EXPECT_EQ(paths.infoPath, "/c/a.mkv.vornu");
    EXPECT_EQ(paths.tempInfoPath, "/c/a.mkv.temp.vornu");
}

// Linux allows 255 bytes in a file name: "{P}.temp.vornu" of a working file
// whose name is longer than 244 bytes cannot be made.
TEST(DownloadTempPaths, ALongNameGetsAShorterTemporaryPairWithinTheFileNameLimit) {
    // 244 bytes plus ".temp.vornu", 11 bytes, is exactly 255, so this name keeps the plain
    // suffixes.
    const std::string fits = test::name_of_bytes(244, ".mkv");
    EXPECT_EQ(download_temp_paths("/c/" + fits).tempInfoPath, "/c/" + fits + ".temp.vornu");

    for (const std::string& name :
         {test::name_of_bytes(245, ".mkv"), test::name_of_bytes(249, ".mkv", "日")}) {
        const DownloadTempPaths paths = download_temp_paths("/c/" + name);
        SCOPED_TRACE(paths.tempPath);
        // Only the temporary pair is shortened; the info file keeps the full name, 245 or 249
        // bytes plus ".vornu", which still fits.
        EXPECT_EQ(paths.infoPath, "/c/" + name + ".vornu");
        EXPECT_EQ(paths.tempInfoPath, paths.tempPath + ".vornu");
        ASSERT_TRUE(paths.tempPath.starts_with("/c/"));
        ASSERT_TRUE(paths.tempPath.ends_with(".temp"));
        // Drops the "/c/" prefix to measure the file name alone.
        const std::string temp_info_name = paths.tempInfoPath.substr(3);
        EXPECT_LE(temp_info_name.size(), 255u);
        // Shortening must not cut through the multibyte character in the second name.
        EXPECT_TRUE(is_valid_utf8(temp_info_name));
        // Another name that differs only in its last character gets its own pair.
        std::string other = name;
        // size() - 5 is the last character before ".mkv", so a shortened name must still depend on
        // it.
        other[other.size() - 5] = 'y';
        EXPECT_NE(download_temp_paths("/c/" + other).tempPath, paths.tempPath);
    }
}

TEST_F(DownloadTest, FileArrivesWholeWithItsJobInfoAndTheFilesBesideItFollowTheStates) {
    // Three full chunks and one byte: percentages that need rounding.
    const std::string content = pseudo_random_bytes(3 * DOWNLOAD_READ_CHUNK + 1);
    const std::string served = dir.write_file("served.bin", content).string();
    reply_with({{"status", 200}, {"bodyFile", served}});
    // An older info file is present to show it is replaced only once the download completes.
    dir.write_file("cache/a.mkv.vornu", R"({"jobId":"old"})");

    bool streaming_checked = false;
    const Status done = download_file_from_server(
        {.connection = connection,
         .localPath = working,
         .serverPath = "/srv/media/a.mkv",
         .nodeID = "n1",
         .workerId = "w1",
         .job = job,
         .progressSink = [&](const Json& p) {
             progress.push_back(p);
             // The checks run at the first progress update only, while the body is still arriving.
             if (streaming_checked) return;
             streaming_checked = true;
             // While streaming: P absent, the temporary pair present, the old info kept.
             EXPECT_FALSE(fs::exists(working));
             EXPECT_TRUE(fs::exists(paths.tempPath));
             EXPECT_EQ(test::read_file(paths.tempInfoPath), R"({"jobId":"j1"})");
             EXPECT_EQ(test::read_file(paths.infoPath), R"({"jobId":"old"})");
         }});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(streaming_checked);

    // After success the working file has every byte, the info file holds the new job and the
    // temporary pair is gone.
    EXPECT_EQ(test::read_file(working), content);
    EXPECT_EQ(test::read_file(paths.infoPath), R"({"jobId":"j1"})");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.mkv", "a.mkv.vornu"}));

    const Json request = server.requests()[0];
    EXPECT_EQ(request["path"], "/api/v2/file/download");
    // The request body is compact JSON with its keys in this fixed order.
    EXPECT_EQ(request["body"], R"({"filePath":"/srv/media/a.mkv","nodeID":"n1","workerID":"w1"})");

    ASSERT_FALSE(progress.empty());
    double previous = 0;
    for (const Json& p : progress) {
        // Each update holds only status and percentage; the percentage has at most two decimals,
        // never falls and ends at exactly 100.
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p["status"], "Downloading file");
        const double percentage = p["percentage"].get<double>();
        EXPECT_NEAR(percentage * 100, std::round(percentage * 100), 1e-6) << percentage;
        EXPECT_GE(percentage, previous);
        previous = percentage;
    }
    EXPECT_EQ(progress.back()["percentage"].get<double>(), 100.0);

    // The two report lines arrive in this order, the rename before the final line.
    EXPECT_EQ(test::wait_for_job_report_lines(server, 2),
              (std::vector<std::string>{"Worker[w1]:Download complete, renaming temp file",
                                        "Worker[w1]:Download and verification complete"}));
}

TEST_F(DownloadTest, AWorkingFileWithALongNameArrivesWithItsJobInfoAndNothingElse) {
    const std::string name = test::name_of_bytes(249, ".mkv");
    working = (dir.path() / "cache" / name).string();
    const std::string served = dir.write_file("served.bin", "the whole body").string();
    reply_with({{"status", 200}, {"bodyFile", served}});
    // The temporary pair used shortened names here, yet only the file and its info file remain.
    const Status done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(test::read_file(working), "the whole body");
    EXPECT_EQ(test::read_file(working + ".vornu"), R"({"jobId":"j1"})");
    EXPECT_EQ(entries(), (std::vector<std::string>{name, name + ".vornu"}));
}

TEST_F(DownloadTest, FailuresGiveTheirTextsAndLeaveNoTemporaryFile) {
    const std::string long_body(70000, 'x');
    struct Case {
        const char* name;
        Json reply;
        std::string error;
    };
    // A missing, zero or non-numeric length is rejected quoting the header text as sent; a body
    // shorter than announced fails on size; an error body is cut to ERROR_BODY_LIMIT characters
    // followed by "...".
    const std::vector<Case> cases = {
        {"no length announced",
         {{"status", 200}, {"action", "chunks"}, {"chunks", {{{"data", "abc"}}}}},
         "Invalid content-length: "},
        {"length zero",
         {{"status", 200}, {"action", "short-body"}, {"contentLength", "0"}},
         "Invalid content-length: 0"},
        {"length not a number",
         {{"status", 200}, {"action", "short-body"}, {"contentLength", "2x"}, {"body", "ab"}},
         "Invalid content-length: 2x"},
        {"early end",
         {{"status", 200},
          {"action", "short-body"},
          {"contentLength", "20"},
          {"body", "0123456789"}},
         "Downloaded file size mismatch: expected 20 bytes, got 10 bytes"},
        {"short error body",
         {{"status", 404}, {"body", "no such file"}},
         "Server returned HTTP 404: no such file"},
        {"long error body",
         {{"status", 500}, {"body", long_body}},
         "Server returned HTTP 500: " + std::string(ERROR_BODY_LIMIT, 'x') + "..."},
    };
    // Written once, so every case must leave the same old info file in place.
    dir.write_file("cache/a.mkv.vornu", R"({"jobId":"old"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies are reset and the default restored so each case sees only its own download
        // reply.
        server.clear_replies();
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        reply_with(c.reply);
        const Status done = download();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), c.error);
        // A failed attempt: no P, no temporary files, the info file as it was.
        EXPECT_EQ(entries(), (std::vector<std::string>{"a.mkv.vornu"}));
        EXPECT_EQ(test::read_file(paths.infoPath), R"({"jobId":"old"})");
    }
}

// A leading plus sign parses, so "+20" means 20 bytes.
TEST_F(DownloadTest, LengthWithAPlusSignIsAccepted) {
    reply_with({{"status", 200},
                {"action", "short-body"},
                {"contentLength", "+20"},
                {"body", "01234567890123456789"}});
    const Status done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(test::read_file(working), "01234567890123456789");
}

TEST_F(DownloadTest, StalledBodyEndsWithTheIdleText) {
    reply_with({{"status", 200},
                {"headers", {{"Content-Length", "20"}}},
                {"action", "chunks"},
                {"chunks", {{{"data", "01234"}}}},
                {"hangAfterChunks", true}});
    // 20 bytes are announced, 5 sent, then the server goes quiet; the 2 s idle limit ends the wait
    // long before the 60 s request limit.
    const Status done =
        download({.request = std::chrono::seconds(60), .idle = std::chrono::seconds(2)});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Download stream idle timeout: no data received for 2s after 5 bytes");
    // Nothing is left in the cache folder, since there was no info file to begin with.
    EXPECT_TRUE(entries().empty());
}

// A kill or cancel stops a download at once, whether the server sends slowly
// or has not answered yet; nothing partial is left and P stays as it was.
TEST_F(DownloadTest, AStopRequestEndsAThrottledDownloadWithinAMomentAndLeavesNothingPartial) {
    // 300 chunks of 1 KiB, each 100 ms apart, take about 30 s unless stopped; the second reply
    // never answers at all.
    const Json slow_body = {
        {"status", 200},
        {"headers", {{"Content-Length", std::to_string(300 * 1024)}}},
        {"action", "chunks"},
        {"chunks",
         Json(std::vector<Json>(300, {{"data", std::string(1024, 'x')}, {"delayMs", 100}}))}};
    for (const Json& reply : {slow_body, Json{{"action", "hang"}}}) {
        SCOPED_TRACE(reply.value("action", ""));
        reply_with(reply);
        std::atomic<bool> stop = false;
        std::chrono::steady_clock::time_point stopped_at;
        const size_t before = server.requests().size();
        // The stopper waits for the request, then for the chunked reply up to 3000 × 10 ms for
        // bytes in the temp file; the hanging reply is stopped at once.
        std::thread stopper([&] {
            (void)server.wait_for_requests(before + 1);
            // Under way: part of the body on disk, or the head still awaited.
            for (int i = 0; i < 3000 && reply.contains("chunks"); ++i) {
                std::error_code ec;
                if (fs::file_size(paths.tempPath, ec) > 0 && !ec) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopped_at = std::chrono::steady_clock::now();
            stop = true;
        });
        const Status done = download({}, [&stop] { return stop.load(); });
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_FALSE(done.ok());
        // A stop during the body reports DOWNLOAD_STOPPED, a stop while waiting for the head
        // reports "stopped on request".
        EXPECT_NE(
            done.error().find(reply.contains("chunks") ? DOWNLOAD_STOPPED : "stopped on request"),
            std::string::npos)
            << done.error();
        // Asked every 100 ms; two seconds leave room for a loaded machine.
        EXPECT_LT(returned - stopped_at, std::chrono::seconds(2));
        EXPECT_TRUE(entries().empty());
        // Drops this reply so the next iteration starts from its own.
        server.clear_replies();
    }
}

TEST_F(DownloadTest, CleanUpRemovesOnlyTheTemporaryPairAndNeverAFolder) {
    test::LogCapture log;
    dir.write_file("cache/a.mkv", "keep");
    dir.write_file("cache/a.mkv.vornu", "keep");
    dir.write_file("cache/a.mkv.temp", "partial");
    dir.write_file("cache/a.mkv.temp.vornu", R"({"jobId":"j1"})");
    // Only the temporary file and its info file go, each removal logged; the working file and its
    // info file stay.
    clean_up_download_temp_files(working, log.logger());
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.mkv", "a.mkv.vornu"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO Cleaned up temp file: " + paths.tempPath,
                                        "INFO Cleaned up temp info file: " + paths.tempInfoPath}));

    // A folder in the way is reported and kept with what it holds.
    dir.write_file("cache/a.mkv.temp/inner.bin", "x");
    // The temp path is now a folder: removing it fails with "Is a directory", one warning is
    // logged and the folder keeps its file.
    clean_up_download_temp_files(working, log.logger());
    EXPECT_TRUE(fs::exists(dir.path() / "cache/a.mkv.temp/inner.bin"));
    EXPECT_EQ(log.count("WARN Failed to clean up temp file " + paths.tempPath + ": Is a directory"),
              1u);
}

}  // namespace
}  // namespace vornu
