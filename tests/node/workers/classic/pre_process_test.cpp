// The pre-process step against the fake server with real scans: the step
// lines in order, the server's scan on an unmapped node, the download of the
// source, the item ended when the source or the cache cannot be used, and
// the library file left byte for byte as it was.
#include "node/workers/classic/pre_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256.h"
#include "node/workers/item_files/item_end.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The fixture sets up a mapped node n1 whose translator maps /srv/lib to the temp dir's lib
// folder, and a worker w1 of type transcodecpu. It copies a one-second 480p clip into lib and
// keeps its SHA-256, so each test can prove the library file is unchanged.
class PreProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        env.unset("runTests");
        env.unset("verboseLogs");
        // The "*" path gives every POST an empty-object 200 reply unless a test sets a more
        // specific one.
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context.connection = *parse_server_url(server.base_url(), "key");
        context.nodeConfig.nodeID = "n1";
        context.nodeConfig.nodeType = "mapped";
        context.nodeConfig.pathTranslators = test::translators({{"/srv/lib", dir.str() + "/lib"}});
        context.logger = log.logger();
        // The runtime state is shared so the tests can read it back under its lock through
        // `state()`.
        context.workerState =
            share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
        context.workerId = "w1";
        context.workerType = "transcodecpu";
        fs::create_directories(dir.path() / "lib");
        clip = (dir.path() / "lib/clip.mkv").string();
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), clip);
        clip_sha = *sha256_file_hex(clip);
    }

    // The report lines without the worker prefix.
    std::vector<std::string> lines(size_t count) const {
        std::vector<std::string> out;
        // The count is a total from the first report line, not a number of new lines. Callers that
        // check further lines pass running totals, as the health-check loop does.
        for (const std::string& line : test::wait_for_job_report_lines(server, count))
            out.push_back(line.substr(std::string("Worker[w1]:").size()));
        return out;
    }

    Json item_end_obj() const {
        // This returns the obj of the first item-proc-end request, or null when the item was never
        // ended.
        for (const Json& record : server.requests())
            if (record["path"] == "/api/v2/item-proc-end")
                return Json::parse(record["body"].get<std::string>())["data"]["obj"];
        return nullptr;
    }

    // The step on a source that is also the node's library file.
    Result<PreProcessOutcome> pre_process(const Json& record, const std::string& server_path,
                                          const std::string& source, bool health_check,
                                          std::optional<std::string> cache = std::nullopt) {
        // The library node path is the source itself, the last completed cache file is null and
        // cycle 1 shows as "[C1]" in the step lines.
        return pre_process_file(context, {.job = job,
                                          .fileRecord = record,
                                          .lastCompletedCacheFile = blank,
                                          .serverPath = server_path,
                                          .sourcePath = source,
                                          .libraryNodePath = source,
                                          .cachePath = std::move(cache),
                                          .cycle = 1,
                                          .isHealthCheck = health_check});
    }

    // The state is copied out under the lock so checks read a stable snapshot.
    WorkerRuntimeState state() const { return *context.workerState->lock(); }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    test::FakeServerSession server;
    WorkerJobContext context;
    std::string clip;
    std::string clip_sha;
    const Json job = {{"jobId", "j1"}};
    const Json blank = nullptr;
};

// `split_new_task_args` requires outObj and fails with that exact text without it. A missing
// librarySettings becomes null, and job and originalLibraryFile default to empty objects.
TEST_F(PreProcess, TaskPartsAndLibrarySettingsAsTheNodeSeesThem) {
    const auto missing = split_new_task_args({{"librarySettings", Json::object()}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "get-new-task newFile response is missing outObj");
    const auto bare = split_new_task_args({{"outObj", Json::object()}});
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->librarySettings, Json(nullptr));
    EXPECT_EQ(bare->job, Json::object());
    EXPECT_EQ(bare->originalLibraryFile, Json::object());
    const auto full = split_new_task_args(
        {{"outObj", {{"job", job}, {"originalLibraryFile", {{"file", "/srv/lib/a.mkv"}}}}},
         {"librarySettings", {{"folder", "/srv/lib"}}}});
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->job, job);
    EXPECT_EQ(full->originalLibraryFile["file"], "/srv/lib/a.mkv");
    EXPECT_EQ(full->librarySettings["folder"], "/srv/lib");

    const Json settings = {{"folder", "/srv/lib"}, {"cache", "/srv/cache"}};
    // The folder is translated from server to node path before it is reported. The cache
    // "/srv/cache" matches no translator and is reported as given.
    report_library_settings(context, settings, job);
    EXPECT_EQ(lines(1), (std::vector<std::string>{R"({"librarySettings":{"folder":")" + dir.str() +
                                                  R"(/lib","cache":"/srv/cache"}})"}));
}

TEST_F(PreProcess, MappedTranscodeRunsItsStepsInOrderAndLeavesTheLibraryFileAlone) {
    // The cache folder does not exist yet; the pre-process step is expected to create it.
    const std::string cache = dir.str() + "/cache/vornu-workDir2-j1";
    const Json library_record = {{"_id", "/srv/lib/clip.mkv"},
                                 {"file", "/srv/lib/clip.mkv"},
                                 {"DB", "lib1"},
                                 {"automation", {{"priority", true}}},
                                 {"file_size", 500}};
    const Json args = {{"runMkvpropedit", false}};
    const Json settings = {{"closedCaptionScan", false}};

    // A transcode scan keeps the record's _id and its automation member.
    const Json scanned = scan_library_file(context, false, args, settings, job, library_record);
    EXPECT_EQ(scanned["_id"], "/srv/lib/clip.mkv");
    EXPECT_EQ(scanned["automation"], (Json{{"priority", true}}));
    // Announcing the source sets the status to "New task received" and the work dir to the cache
    // path.
    announce_source_file(context, job, clip, cache);
    EXPECT_EQ(state().status, "New task received");
    EXPECT_EQ(state().workDir, cache);

    const auto outcome = pre_process(library_record, "/srv/lib/clip.mkv", clip, false, cache);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->proceed);
    // The source size is its byte count divided by 2^30, so 1 GiB reads as 1.0.
    EXPECT_DOUBLE_EQ(outcome->sourceSizeGb, static_cast<double>(fs::file_size(clip)) / (1 << 30));
    EXPECT_TRUE(fs::is_directory(cache));
    const WorkerRuntimeState after = state();
    EXPECT_EQ(after.status, "Processing");
    EXPECT_EQ(after.file, clip);
    // file_size 500 from the record is reported as 0.5.
    EXPECT_EQ(after.originalfileSizeInGbytes, Json(0.5));

    // Cycle 1 here produces the "[Step W03] [C1]" line.
    report_plugins_step(context, job, 1);
    // The scan before transcode returns a record whose _id and file are the node's source path,
    // not the server path.
    const Json input =
        scan_source_before_transcode(context, args, job, scanned, clip, std::nullopt);
    EXPECT_EQ(input["_id"], clip);
    EXPECT_EQ(input["file"], clip);

    // The scan settings are printed as indented JSON, with closedCaptionScan taken from the
    // library settings. A mapped node whose source is the library file skips the download. "Scan
    // complete" appears twice at the end: once from the scan and once from the step.
    EXPECT_EQ(lines(17), (std::vector<std::string>{
                             "Scanning original library file",
                             "{\n  \"exifToolScan\": true,\n  \"mediaInfoScan\": true,\n"
                             "  \"closedCaptionScan\": false\n}",
                             "Node scanning file",
                             "Scan complete",
                             "Original file scanned",
                             "Source file to work on determined:\"" + clip + "\"",
                             "[Step W02] [C1] Running pre-process file",
                             "Checking files can be accessed",
                             "mapped node, file is original, no need to download",
                             "Relevant paths can be accessed",
                             "Source file: \"" + clip + "\"",
                             "Cache folder: \"" + cache + "\"",
                             "[Step W03] [C1] Analysing file - running plugins",
                             "transcode task, scanning for extra file details before transcode",
                             "Node scanning file",
                             "Scan complete",
                             "Scan complete",
                         }));
    // Scanning and pre-processing must not alter the library file.
    EXPECT_EQ(*sha256_file_hex(clip), clip_sha);
}

// Health-check mode is chosen both by the worker type and by the flags passed to each call.
TEST_F(PreProcess, HealthCheckKeepsNoAutomationRescansOnlyForFfmpegAndLeavesTheFileAlone) {
    context.workerType = "healthcheckcpu";
    const Json library_record = {
        {"file", "/srv/lib/clip.mkv"}, {"automation", {{"priority", true}}}, {"file_size", 500}};
    const Json args = {{"runMkvpropedit", true}};  // never for a health check
    const Json scanned =
        scan_library_file(context, true, args, {{"ffmpegscan", true}}, job, library_record);
    // A health-check scan drops automation from the record.
    EXPECT_FALSE(scanned.contains("automation"));
    const auto outcome = pre_process(library_record, "/srv/lib/clip.mkv", clip, true);
    ASSERT_TRUE(outcome.ok() && outcome->proceed);
    // A health check reports "Checking source file" where a transcode reports "Processing".
    EXPECT_EQ(state().status, "Checking source file");

    struct Case {
        Json settings;
        Json record;
        std::vector<std::string> lines;
        bool rescanned;
    };
    // The Handbrake setting wins over the FFmpeg one. Null settings write nothing and return the
    // record. FFmpeg alone rescans the clip with numbered lines.
    const std::vector<Case> cases = {
        {{{"handbrakescan", true}, {"ffmpegscan", true}},
         scanned,
         {"Handbrake healthcheck task, no need to scan for extra file details"},
         false},
        {nullptr, scanned, {}, false},
        {{{"ffmpegscan", true}},
         scanned,
         {"[1/2] FFmpeg healthcheck task, scanning for extra file details before health check",
          "Node scanning file", "Scan complete", "[2/2] Scan complete"},
         true},
        // A failed scan is not reported; the record comes back as it was.
        {{{"ffmpegscan", true}},
         nullptr,
         {"[1/2] FFmpeg healthcheck task, scanning for extra file details before health check",
          "Node scanning file", "[2/2] Scan complete"},
         false},
    };
    // The lines written so far are waited for first, so each case's new lines can be cut from the
    // running total.
    size_t before = lines(10).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        const Json chosen = choose_healthcheck_scan(context, args, c.settings, job, c.record, clip);
        if (c.rescanned) {
            EXPECT_EQ(chosen["_id"], clip);
            EXPECT_EQ(chosen["file"], clip);
        } else {
            EXPECT_EQ(chosen, c.record);
        }
        // This waits for the lines before this case plus the lines this case adds, then compares
        // only the new tail.
        const auto all = lines(before + c.lines.size());
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.lines);
        before = all.size();
    }
    // Even the rescans leave the library file byte for byte as it was.
    EXPECT_EQ(*sha256_file_hex(clip), clip_sha);
}

// With no translators, the node reaches the file only through the server, so the source must be
// downloaded.
TEST_F(PreProcess, UnmappedNodeAsksTheServerToScanAndDownloadsTheSource) {
    context.nodeConfig.nodeType = "unmapped";
    context.nodeConfig.pathTranslators.clear();
    // Downloads land under unmappedNodeCache, at the server path appended to it.
    context.nodeConfig.unmappedNodeCache = dir.str() + "/cache";
    // The scan reply is a plain string and the download reply serves the clip's own bytes.
    server.set_reply("POST", "/api/v2/scan-individual-file", {{"status", 200}, {"body", "plain"}});
    server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    const Json library_record = {{"_id", "/mnt/lib/clip.mkv"},
                                 {"file", "/mnt/lib/clip.mkv"},
                                 {"DB", "lib1"},
                                 {"automation", true}};
    const Json settings = {{"folder", "/mnt/lib"}, {"closedCaptionScan", true}};

    // A reply that is not an object is kept as the record.
    EXPECT_EQ(scan_library_file(context, false, Json::object(), settings, job, library_record),
              Json("plain"));
    Json scan_request;
    for (const Json& record : server.requests())
        if (record["path"] == "/api/v2/scan-individual-file") scan_request = record;
    // The scan request sends only _id, file, DB and an empty footprintId; automation is left out.
    // closedCaptionScan is copied from the library settings.
    EXPECT_EQ(
        scan_request["body"],
        R"({"data":{"file":{"_id":"/mnt/lib/clip.mkv","file":"/mnt/lib/clip.mkv","DB":"lib1",)"
        R"("footprintId":""},"scanTypes":{"mediaInfoScan":true,"exifToolScan":true,)"
        R"("closedCaptionScan":true}}})");

    const std::string source = dir.str() + "/cache/mnt/lib/clip.mkv";
    const auto outcome = pre_process(library_record, "/mnt/lib/clip.mkv", source, false);
    ASSERT_TRUE(outcome.ok() && outcome->proceed);
    // The downloaded copy must match the clip, which proves the body was written in full.
    EXPECT_EQ(*sha256_file_hex(source), clip_sha);
    // The first four lines come from the scan call, and the step's own lines begin at index 4.
    const auto all = lines(12);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
              (std::vector<std::string>{
                  "[Step W02] [C1] Running pre-process file",
                  "Checking files can be accessed",
                  "File \"" + source + "\" not found. Downloading from server",
                  "Download complete, renaming temp file",
                  "Download and verification complete",
                  "Relevant paths can be accessed",
                  "Source file: \"" + source + "\"",
                  "Cache folder: \"\"",
              }));
    EXPECT_EQ(all[2], "unmapped node, scanning original using server");
    const WorkerRuntimeState after = state();
    EXPECT_EQ(after.status, "Processing");
    EXPECT_EQ(after.percentage, 100.0);  // the download's last progress
}

TEST_F(PreProcess, SourceThatCannotBeUsedEndsTheItemWithTheExplanation) {
    // A FIFO is no media file: refused at once, never opened for reading.
    context.nodeConfig.pathTranslators.clear();
    const std::string fifo = dir.str() + "/lib/pipe.mkv";
    // The FIFO is made with mode 0600 in the library folder, where a plain file check would find
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The explanation joins its parts with "\r\n" and ends with `PATH_ACCESS_HELP`; the same text
    // is expected as a report line and as the stagedLog.
    const std::string text =
        "[2/2] The following source file cannot be accessed on Vornu_Node "
        "n1:\r\n \"" +
        fifo + "\"\r\n " + PATH_ACCESS_HELP;
    const Json record = {{"file", "/srv/lib/pipe.mkv"}};
    const Json last = {{"file", "/srv/lib/last.mkv"}};
    // Each mode gets its own fake server, so its report lines and requests do not mix with the
    // previous run.
    for (const bool health_check : {false, true}) {
        SCOPED_TRACE(health_check ? "health check" : "transcode");
        test::FakeServerSession own;
        own.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context.connection = *parse_server_url(own.base_url(), "key");
        // The library node path here is the clip, not the source. So the step reports "File found
        // locally" instead of the mapped no-download line.
        const auto outcome = pre_process_file(context, {.job = job,
                                                        .fileRecord = record,
                                                        .lastCompletedCacheFile = last,
                                                        .serverPath = "/srv/lib/pipe.mkv",
                                                        .sourcePath = fifo,
                                                        .libraryNodePath = clip,
                                                        .cachePath = dir.str() + "/cache",
                                                        .cycle = 2,
                                                        .isHealthCheck = health_check});
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_FALSE(outcome->proceed);
        std::vector<std::string> expected = {"[Step W02] [C2] Running pre-process file",
                                             "Checking files can be accessed",
                                             "File found locally"};
        // Only a health check validates that the source is a regular file, which adds this line
        // before the access check.
        if (health_check) {
            expected.push_back(
                "Node healthcheck source validation failed: Healthcheck source path is not a "
                "file: " +
                fifo);
        }
        expected.push_back("[1/2] R/W success:\"" + fifo + "\"");
        expected.push_back(text);
        expected.push_back("[Step W10] Worker processing end");
        expected.push_back(std::string("Successfully updated server with verdict: ") +
                           (health_check ? "healthcheckError" : "transcodeError"));
        std::vector<std::string> seen;
        for (const std::string& line : test::wait_for_job_report_lines(own, expected.size()))
            seen.push_back(line.substr(std::string("Worker[w1]:").size()));
        EXPECT_EQ(seen, expected);

        Json obj;
        for (const Json& r : own.requests())
            if (r["path"] == "/api/v2/item-proc-end")
                obj = Json::parse(r["body"].get<std::string>())["data"]["obj"];
        EXPECT_EQ(obj["stagedLog"], text);
        EXPECT_EQ(obj["_id"], "/srv/lib/pipe.mkv");
        // A health check sends `blank_file_record()` in place of the last completed cache file it
        // was given.
        EXPECT_EQ(obj["lastCompletedCacheFile"], health_check ? blank_file_record() : last);
        // The step leaves no cache folder behind when the item ends this way.
        EXPECT_FALSE(fs::exists(dir.str() + "/cache"));
    }
}

TEST_F(PreProcess, CacheFolderThatCannotBeMadeEndsTheItemWithItsOwnText) {
    context.nodeConfig.pathTranslators.clear();
    // A path below a regular file cannot become a directory, which gives the "Not a directory"
    // error.
    const std::string cache = clip + "/work";
    const auto outcome = pre_process(Json::object(), "/srv/lib/clip.mkv", clip, false, cache);
    ASSERT_TRUE(outcome.ok() && !outcome->proceed);
    // The failure nests the inner error inside the work-directory message, and both name the cache
    // path.
    const std::string failure = "Unable to create work directory: \"" + cache +
                                "\": Unable to create transcode cache directory " + cache +
                                ": Not a directory";
    const std::string text =
        "[2/2] The following transcode cache path cannot be accessed on Vornu_Node n1:\r\n \"" +
        cache + "\"\r\n " + PATH_ACCESS_HELP +
        "\r\n You can change the transcode cache in the library settings\r\n";
    EXPECT_EQ(lines(8), (std::vector<std::string>{
                            "[Step W02] [C1] Running pre-process file",
                            "Checking files can be accessed",
                            "mapped node, file is original, no need to download",
                            failure,
                            "[1/2] R/W [-error-]:\"" + cache + "\":Not a directory",
                            text,
                            "[Step W10] Worker processing end",
                            "Successfully updated server with verdict: transcodeError",
                        }));
    // The failure reaches the log exactly once, at ERROR level.
    EXPECT_EQ(log.count("ERROR " + failure), 1u);
    // The item-end record carries the same explanation that was reported.
    EXPECT_EQ(item_end_obj()["stagedLog"], text);
    EXPECT_EQ(*sha256_file_hex(clip), clip_sha);
}

TEST_F(PreProcess, SizesOfSourceAndLibraryFileInTheWorkerState) {
    const std::string big = dir.str() + "/lib/big.mkv";
    // A sparse file of 2^31 bytes gives 2.0 GiB without writing 2 GiB of data.
    fs::resize_file(dir.write_file("lib/big.mkv", ""), uint64_t{1} << 31);  // sparse
    struct Case {
        Json record;
        Json original_gb;
    };
    // file_size counts only as a number: the text "500" and a missing member both give 0.0.
    const std::vector<Case> cases = {
        {{{"file_size", 500}}, 0.5},
        {{{"file_size", "500"}}, 0.0},
        {Json::object(), 0.0},
    };
    for (const auto& c : cases) {
        // Each case runs as a health check without a cache path.
        const auto outcome = pre_process(c.record, "/srv/lib/big.mkv", big, true);
        ASSERT_TRUE(outcome.ok() && outcome->proceed);
        EXPECT_EQ(outcome->sourceSizeGb, 2.0);
        const WorkerRuntimeState after = state();
        EXPECT_EQ(after.sourcefileSizeInGbytes, Json(2.0));
        EXPECT_EQ(after.originalfileSizeInGbytes, c.original_gb) << c.record;
    }
}

}  // namespace
}  // namespace vornu
