// A worker's file scan: statistics tags by the real mkvpropedit on a
// generated Matroska clip, a failing stand-in that never stops the scan, the
// settings requests, and the record handed back in the server's view.
#include "node/workers/records/scan_file_and_update_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/process/child_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"
#include "tests/support/worker_context.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Each test scans a copy of a generated one-second 480p Matroska clip in a temporary folder. That
// folder is seen by the server as /srv/media through the path translator. The fake server answers
// every POST with status 200 and an empty object body, so the settings reads succeed.
class FileScan : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests end by waiting until the test has no descendant processes left. This is called
        // first, before any tool is started.
        test::become_subreaper();
        // Fixes vornuConfig and removes runTests and verboseLogs, so the process environment
        // cannot change which requests are made or what is logged.
        env.set("vornuConfig", "{}");
        env.unset("runTests");
        env.unset("verboseLogs");
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context = test::test_worker_context(server, log.logger());
        context.nodeConfig.pathTranslators = test::translators({{"/srv/media", dir.str()}});
        clip = dir.path() / "clip.mkv";
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), clip);
    }

    // Scans with no scan types asked and no scan cache, so every call really runs the scanner.
    Result<Json> scan(const Json& record, const std::string& worker_type,
                      const std::string& mkvpropedit, bool run_mkvpropedit,
                      const Json& library_settings = nullptr) {
        return scan_file_and_update_record(context, {.fileRecord = record,
                                                     .scanTypes = IscanTypes{},
                                                     .workerType = worker_type,
                                                     .job = job,
                                                     .mkvpropeditPath = mkvpropedit,
                                                     .librarySettings = library_settings,
                                                     .extraMessage = std::nullopt,
                                                     .runMkvpropedit = run_mkvpropedit});
    }

    // Lists the CRUD requests in the order they were sent, each as "collection docID", and skips
    // requests to any other path.
    std::vector<std::string> crud_requests() const {
        std::vector<std::string> seen;
        for (const Json& record : server.requests()) {
            if (record["path"] != "/api/v2/cruddb") continue;
            const Json data = Json::parse(record["body"].get<std::string>())["data"];
            seen.push_back(data["collection"].get<std::string>() + " " +
                           data["docID"].get<std::string>());
        }
        return seen;
    }

    // Reads the worker status under the worker state's lock.
    std::string status() const {
        auto guard = context.workerState->lock();
        return guard->status;
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    test::FakeServerSession server;
    WorkerJobContext context;
    fs::path clip;
    const Json job = {{"jobId", "j1"}};
};

// The real mkvpropedit runs on the translated local file. The returned record still holds the
// server path in both _id and file, and keeps DB. Before scanning, global settings are read and
// then the settings of library lib1. The job report shows the mkvpropedit lines before the scan
// lines.
TEST_F(FileScan, RealMkvpropeditTagsTheClipAndTheRecordComesBackInTheServersView) {
    const auto scanned = scan({{"file", "/srv/media/clip.mkv"}, {"DB", "lib1"}, {"mine", 1}},
                              "transcodecpu", "mkvpropedit", true);
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ((*scanned)["_id"], "/srv/media/clip.mkv");
    EXPECT_EQ((*scanned)["file"], "/srv/media/clip.mkv");
    EXPECT_EQ((*scanned)["DB"], "lib1");
    EXPECT_EQ(status(), "Scanning");
    EXPECT_EQ(crud_requests(), (std::vector<std::string>{"SettingsGlobalJSONDB globalsettings",
                                                         "LibrarySettingsJSONDB lib1"}));
    EXPECT_EQ(
        test::wait_for_job_report_lines(server, 4),
        (std::vector<std::string>{"Worker[w1]:Updating file properties using mkvpropedit. "
                                  "This may take a long time for large files.",
                                  "Worker[w1]:Updated file properties using mkvpropedit",
                                  "Worker[w1]:Node scanning file", "Worker[w1]:Scan complete"}));

    // The tags are in the file: ffprobe shows a frame count per track.
    auto probe =
        run_captured({.program = "ffprobe",
                      .args = {"-v", "error", "-show_streams", "-of", "json", clip.string()}});
    // ffprobe is then run directly on the clip to check that every stream now carries a tag whose
    // name starts with NUMBER_OF_FRAMES.
    ASSERT_TRUE(probe.ok() && probe->status.success());
    const Json streams = Json::parse(probe->out)["streams"];
    ASSERT_FALSE(streams.empty());
    for (const Json& stream : streams) {
        bool tagged = false;
        const Json tags = stream.value("tags", Json::object());
        for (const auto& [key, value] : tags.items())
            tagged = tagged || key.starts_with("NUMBER_OF_FRAMES");
        EXPECT_TRUE(tagged) << stream.dump();
    }
    // Waits for every process started during the scan to exit, so none outlives the test.
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
}

// The mkvpropedit here is a script that prints "cannot open file" and exits with code 2. It runs
// only for the transcode worker types, and only when runMkvpropedit is true. When it runs, its
// three report lines appear and the scan still completes. The call count is cumulative across
// cases, so each ASSERT_EQ checks that this case added one call, or none.
TEST_F(FileScan, MkvpropeditRunsOnlyForTranscodesThatAskAndItsFailureNeverStopsTheScan) {
    test::StandInTools tools;
    const std::string stand_in =
        tools.write_tool("mkvpropedit", "printf 'cannot open file' >&2; exit 2");
    const std::vector<std::string> tried = {
        "Worker[w1]:Updating file properties using mkvpropedit. This may take a long time for "
        "large files.",
        "Worker[w1]:Failed to update file properties using mkvpropedit. A remux may fix the issue",
        "Worker[w1]:Command failed with exit code 2: cannot open file"};
    struct Case {
        const char* worker_type;
        bool run_mkvpropedit;
        bool runs;
    };
    const Case cases[] = {
        {"transcodecpu", true, true},    {"transcodegpu", true, true},
        {"transcodecpu", false, false},  {"healthcheckcpu", true, false},
        {"healthcheckgpu", true, false},
    };
    size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.worker_type) + (c.run_mkvpropedit ? " asked" : ""));
        // Each case uses its own server, so the report lines it reads belong to this case alone.
        test::FakeServerSession own;
        own.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context.connection = *parse_server_url(own.base_url(), "key");
        const auto scanned =
            scan({{"file", "/srv/media/clip.mkv"}}, c.worker_type, stand_in, c.run_mkvpropedit);
        ASSERT_TRUE(scanned.ok()) << scanned.error();
        std::vector<std::string> expected = c.runs ? tried : std::vector<std::string>{};
        expected.push_back("Worker[w1]:Node scanning file");
        expected.push_back("Worker[w1]:Scan complete");
        EXPECT_EQ(test::wait_for_job_report_lines(own, expected.size()), expected);
        if (c.runs) ++calls;
        ASSERT_EQ(tools.calls("mkvpropedit").size(), calls);
    }
    // The first recorded call shows the arguments: the statistics-tags flag followed by the local
    // path of the clip.
    EXPECT_EQ(tools.calls("mkvpropedit").front(), "--add-track-statistics-tags " + clip.string());
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
}

// The real tool behind a stand-in that counts its runs: found on PATH before
// the stand-ins come first on it.
std::string real_tool(const std::string& name) {
    // Searches PATH in order and returns the first executable with that name. It falls back to the
    // bare name when none is found, or when PATH is unset.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');)
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return name;
}

// ffprobe, exiftool and mediainfo are scripts that record each call and then exec the real tool.
// This lets the runs of each tool be counted while the scans stay real.
TEST_F(FileScan, UnchangedFileIsNotScannedAgainInTheSameJobAndAChangedOneIs) {
    test::StandInTools tools;
    std::vector<std::string> counted = {"ffprobe", "exiftool", "mediainfo"};
    for (const std::string& name : counted)
        tools.write_tool(name, "exec " + test::shell_quote(real_tool(name)) + " \"$@\"");
    // The scripts come first on PATH. real_tool was already called above, before this line, so the
    // scripts still exec the real binaries rather than themselves.
    env.set("PATH", tools.dir().string() + ":" + std::getenv("PATH"));
    env.set("vornuConfig", Json{{"ffprobePath", (tools.dir() / "ffprobe").string()}}.dump());
    // The real scanner tool runner reads exiftool and mediainfo.
    const test::TempDir app;
    context.runtimePaths = test::make_plugin_app_tree(app.path(), env);
    const auto runs = [&] {
        std::vector<size_t> seen;
        for (const std::string& name : counted)
            seen.push_back(tools.calls(name).size());
        return seen;
    };

    JobScanCache cache;
    IscanTypes both;
    both.exifToolScan = true;
    both.mediaInfoScan = true;
    const auto scan_cached = [&](const IscanTypes& types, const std::string& file) {
        return scan_file_and_update_record(context, {.fileRecord = {{"file", file}, {"DB", "lib1"}},
                                                     .scanTypes = types,
                                                     .workerType = "transcodecpu",
                                                     .job = job,
                                                     .mkvpropeditPath = "mkvpropedit",
                                                     .librarySettings = nullptr,
                                                     .extraMessage = std::nullopt,
                                                     .runMkvpropedit = false,
                                                     .scanCache = &cache});
    };
    // The first scan with exiftool and mediainfo runs all three tools once, and the cache keeps
    // its result.
    const auto first = scan_cached(both, "/srv/media/clip.mkv");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(runs(), (std::vector<size_t>{1, 1, 1}));

    // Unchanged: no tool starts, yet the job sees a scan as before.
    const size_t requests = crud_requests().size();
    // A repeat scan with the same file and types starts no tool. It still reads the two settings
    // documents and reports the same two scan lines. It returns the same record, apart from
    // createdAt.
    auto again = scan_cached(both, "/srv/media/clip.mkv");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(runs(), (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(crud_requests().size(), requests + 2) << "the settings are still read";
    EXPECT_EQ(
        test::wait_for_job_report_lines(server, 4),
        (std::vector<std::string>{"Worker[w1]:Node scanning file", "Worker[w1]:Scan complete",
                                  "Worker[w1]:Node scanning file", "Worker[w1]:Scan complete"}));
    (*again)["createdAt"] = (*first)["createdAt"];
    EXPECT_EQ(again->dump(), first->dump());

    // The narrower scan's record is the one it would have made itself.
    IscanTypes exif_only;
    exif_only.exifToolScan = true;
    // A cached exif-only scan starts no tool. A fresh exif-only scan without the cache runs
    // ffprobe and exiftool but not mediainfo, giving counts 2,2,1. Both records match once
    // createdAt and meta.FileAccessDate, which can differ between them, are set aside.
    auto narrow = scan_cached(exif_only, "/srv/media/clip.mkv");
    ASSERT_TRUE(narrow.ok());
    EXPECT_EQ(runs(), (std::vector<size_t>{1, 1, 1}));
    auto fresh = scan_file_and_update_record(
        context, {.fileRecord = {{"file", "/srv/media/clip.mkv"}, {"DB", "lib1"}},
                  .scanTypes = exif_only,
                  .workerType = "transcodecpu",
                  .job = job,
                  .mkvpropeditPath = "mkvpropedit",
                  .librarySettings = nullptr});
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(runs(), (std::vector<size_t>{2, 2, 1}));
    for (Json* record : {&*narrow, &*fresh}) {
        (*record)["createdAt"] = 0;
        json_object_remove((*record)["meta"], "FileAccessDate");
    }
    EXPECT_EQ(narrow->dump(), fresh->dump());

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const fs::path copy = dir.path() / "copy.mkv";
    // Each change keeps the path but alters the size, the modification time to the nanosecond, or
    // the inode. Copying the clip and renaming the copy over it gives the same size under a new
    // inode.
    const Change changes[] = {
        {"size", [&] { std::ofstream(clip, std::ios::app) << std::string(4096, '\0'); }},
        {"modification time",
         [&] {
             const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
             ASSERT_EQ(utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
         }},
        {"replaced by another file of the same size",
         [&] {
             fs::copy_file(clip, copy);
             fs::rename(copy, clip);
         }},
    };
    // Before each change, a scan must be reused and start no tool. After the change, all three
    // tools must run once more.
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::vector<size_t> before = runs();
        ASSERT_TRUE(scan_cached(both, "/srv/media/clip.mkv").ok());
        EXPECT_EQ(runs(), before) << "unchanged before the change";
        change.apply();
        ASSERT_TRUE(scan_cached(both, "/srv/media/clip.mkv").ok());
        EXPECT_EQ(runs(), (std::vector<size_t>{before[0] + 1, before[1] + 1, before[2] + 1}));
    }

    // Another file is scanned, and then it is the one kept.
    fs::copy_file(clip, dir.path() / "other.mkv");
    const std::vector<size_t> before = runs();
    ASSERT_TRUE(scan_cached(both, "/srv/media/other.mkv").ok());
    EXPECT_EQ(runs()[0], before[0] + 1);
    ASSERT_TRUE(scan_cached(both, "/srv/media/clip.mkv").ok());
    EXPECT_EQ(runs()[0], before[0] + 2);
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
}

// On an unmapped node the path comes from _id, because file is blank. It is placed under
// unmappedNodeCache with the full library path appended, so both ffprobe and mkvpropedit get
// dir/cache/mnt/lib/missing.mkv. With runTests set, no settings document is requested.
TEST_F(FileScan, UnmappedNodeTranslatesWithTheLibrarysFolderAndCache) {
    env.set("runTests", "true");
    test::StandInTools tools;
    const std::string stand_in = tools.write_tool("mkvpropedit", "exit 0");
    context.nodeConfig.nodeType = "unmapped";
    context.nodeConfig.unmappedNodeCache = (dir.path() / "cache").string();
    const Json library = {{"folder", "/mnt/lib"}, {"cache", "/mnt/transcode"}};
    // The file is not there (the scan's result does not matter here): the
    // paths handed to mkvpropedit and to the scanner are what counts.
    (void)scan({{"_id", "/mnt/lib/missing.mkv"}, {"file", " "}}, "transcodecpu", stand_in, true,
               library);
    EXPECT_EQ(
        log.count("INFO Running FFprobe on file \"" + dir.str() + "/cache/mnt/lib/missing.mkv\""),
        1u);
    EXPECT_EQ(tools.calls("mkvpropedit"),
              (std::vector<std::string>{"--add-track-statistics-tags " + dir.str() +
                                        "/cache/mnt/lib/missing.mkv"}));
    // runTests: no settings document is asked for.
    EXPECT_TRUE(crud_requests().empty());
}

// null, an empty object, and a record whose file and _id are both empty strings all fail with the
// same error. The worker status reads "Scanning" afterwards, and no CRUD request is sent.
TEST_F(FileScan, RecordWithoutAFilePathIsRefusedBeforeAnyScan) {
    env.set("runTests", "true");
    for (const Json& record : {Json(nullptr), Json::object(), Json{{"file", ""}, {"_id", ""}}}) {
        const auto scanned = scan(record, "healthcheckcpu", "mkvpropedit", true);
        ASSERT_FALSE(scanned.ok()) << record;
        EXPECT_EQ(scanned.error(), "scan task file.file is required");
    }
    EXPECT_EQ(status(), "Scanning");
    EXPECT_TRUE(crud_requests().empty());
}

}  // namespace
}  // namespace vornu
