/*
 * Tests the flow source file scan and its cache across turns, the rule that lets a missing source
 * pass after a deleteFile plugin, and the checks and decision text applied to a plugin's output
 * file object. The fixture copies a one-second clip into a temp directory and maps /srv/media to
 * that directory. It points the node at an ffprobe wrapper whose calls are counted and has a fake
 * server answer every POST with 200. The cache and jobLog are fixture members, so successive turn
 * calls in one test share the cache, which is how hits and misses show up.
 */
#include "node/workers/flows/flow_source_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"
#include "tests/support/worker_context.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

class FlowSourceScan : public ::testing::Test {
  protected:
    void SetUp() override {
        test::become_subreaper();
        // ffprobe runs are counted by a wrapper around the real one.
        const std::string ffprobe = tools.write_tool("ffprobe", "exec ffprobe \"$@\"");
        // The ffprobe path is supplied through the vornuConfig environment JSON. Scans then go
        // through the wrapper, so ffprobe_runs can count them.
        env.set("vornuConfig", Json{{"ffprobePath", ffprobe}}.dump());
        // These variables are cleared so values from the surrounding environment cannot change the
        // scan or its exact job log text.
        env.unset("runTests");
        env.unset("verboseLogs");
        server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        context = test::test_worker_context(server, log.logger());
        // Server paths under /srv/media resolve to the temp directory that holds the clip.
        context.nodeConfig.pathTranslators = test::translators({{"/srv/media", dir.str()}});
        clip = dir.path() / "clip.mkv";
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), clip);
    }

    // One turn's scan of `file` (the server's path); its job log lines.
    Result<Json> turn(uint64_t number, const std::string& file, const IscanTypes& types = {},
                      const std::string& node_path = "") {
        FlowScanInput input;
        input.inputFile = file;
        // Without node_path, the node path swaps the /srv/media prefix for the temp directory, so
        // "/srv/media/clip.mkv" becomes "<dir>/clip.mkv". The substr assumes file is at least as
        // long as that prefix.
        input.nodePath = node_path.empty()
                             ? dir.str() + file.substr(std::string("/srv/media").size())
                             : node_path;
        input.turn = number;
        input.libraryFile = {{"DB", "lib1"}, {"footprintId", "fp-lib"}};
        input.job = {{"jobId", "j1"}};
        input.scanTypes = types;
        // Cleared each turn, so every check sees only the lines of the latest scan.
        jobLog.clear();
        return scan_flow_source_file(context, input, cache, jobLog);
    }

    size_t ffprobe_runs() const { return tools.calls("ffprobe").size(); }

    test::EnvGuard env;
    test::TempDir dir;
    test::StandInTools tools;
    test::LogCapture log;
    test::FakeServerSession server;
    WorkerJobContext context;
    fs::path clip;
    FlowScanCache cache;
    std::string jobLog;
};

TEST_F(FlowSourceScan, UnchangedFileIsScannedOnceAndEveryChangeScansAgain) {
    const std::string file = "/srv/media/clip.mkv";
    auto first = turn(1, file);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ((*first)["_id"], file);
    EXPECT_EQ((*first)["DB"], "lib1");
    EXPECT_EQ(jobLog, "Scanning file\nSource file scan complete\n");
    // A single scan may run ffprobe more than once. Only at least one run is required, and later
    // turns compare against this count.
    const size_t runs = ffprobe_runs();
    ASSERT_GE(runs, 1u);

    auto second = turn(2, file);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(jobLog, "Using cached scan results\n");
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(ffprobe_runs(), runs);

    // A failed scan (a record naming no file is refused) leaves the cache as it was.
    EXPECT_FALSE(turn(3, "", {}, clip.string()).ok());
    ASSERT_TRUE(turn(4, file).ok());
    EXPECT_EQ(jobLog, "Using cached scan results\n");

    IscanTypes media;
    media.mediaInfoScan = true;
    // Only the scan types differ from turn 4, and this turn scans again instead of using the
    // cache.
    auto third = turn(5, file, media);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_GT(ffprobe_runs(), runs);
    // With media info scanning on, a third log line is added: this fixed prefix followed by
    // compact JSON holding empty lastCliCommand and lastPluginId and the scanned record under
    // sourceFile.
    const std::string version_line =
        "fileVfileVersionLogJSONString:" +
        json_dump_compact(
            Json{{"lastCliCommand", ""}, {"lastPluginId", ""}, {"sourceFile", *third}});
    EXPECT_EQ(jobLog, "Scanning file\nSource file scan complete\n" + version_line + "\n");

    const size_t before_growth = ffprobe_runs();
    // Appending 4096 zero bytes changes the file's size while leaving its path the same.
    std::ofstream(clip, std::ios::app) << std::string(4096, '\0');
    ASSERT_TRUE(turn(6, file, media).ok());
    EXPECT_GT(ffprobe_runs(), before_growth) << "a changed size scans again";

    // The same file on the node, named with the other slashes: not a hit.
    (void)turn(7, "\\srv\\media\\clip.mkv", media, clip.string());
    EXPECT_EQ(jobLog.rfind("Scanning file\n", 0), 0u) << "other slashes are another path";
}

// Only a pluginName of exactly "deleteFile" turns the failure into success and logs the path with
// the failure text. "deleteFiles", "copyFile" and an empty name return the original failure with
// its text unchanged.
TEST_F(FlowSourceScan, MissingSourceIsLetGoOnlyAfterADeleteFilePlugin) {
    const Status failure = make_error("not found");
    std::string lines;
    const Json job = {{"jobId", "j1"}};
    EXPECT_TRUE(skip_missing_deleted_source({{"pluginName", "deleteFile"}}, context, job, lines,
                                            "/srv/media/a.mkv", failure)
                    .ok());
    EXPECT_EQ(lines, "Skipping missing deleted flow source file: /srv/media/a.mkv: not found\n");
    for (const char* name : {"deleteFiles", "copyFile", ""}) {
        const Status kept = skip_missing_deleted_source({{"pluginName", name}}, context, job, lines,
                                                        "/srv/media/a.mkv", failure);
        ASSERT_FALSE(kept.ok());
        EXPECT_EQ(kept.error(), "not found");
    }
}

// On success check_output_file_obj returns the outputFileObj itself. A result that is not an
// object counts as missing the key. An object needs a non-blank string _id or file: a
// whitespace-only _id, a numeric _id or an array file are all refused. An empty _id passes when
// file is a usable string.
TEST(FlowPluginResult, OutputObjectChecks) {
    struct Case {
        Json result;
        std::string error;  // empty: accepted
    };
    const std::string missing = "Flow plugin result is missing outputFileObj";
    const std::string not_object = "Flow plugin result outputFileObj must be an object";
    const std::string no_name = "Flow plugin result outputFileObj must include _id or file";
    const std::vector<Case> cases = {
        {Json::object(), missing},
        {"text", missing},
        {{{"outputFileObj", "a.mkv"}}, not_object},
        {{{"outputFileObj", Json::array()}}, not_object},
        {{{"outputFileObj", {{"_id", " \t"}}}}, no_name},
        {{{"outputFileObj", {{"_id", 5}, {"file", Json::array()}}}}, no_name},
        {{{"outputFileObj", {{"_id", ""}, {"file", "/m/b.mkv"}}}}, ""},
        {{{"outputFileObj", {{"_id", "/m/a.mkv"}}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json_dump_compact(c.result));
        auto checked = check_output_file_obj(c.result);
        if (c.error.empty()) {
            ASSERT_TRUE(checked.ok()) << checked.error();
            EXPECT_EQ(*checked, c.result["outputFileObj"]);
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// The decision is "Not required" only when _id and file_size both compare equal, and 10 equals
// 10.0 here. A file_size on one side only, a different size or a different _id gives "Transcode
// success". An absent _id and an empty one are treated alike.
TEST(FlowPluginResult, DecisionText) {
    struct Case {
        Json a;
        Json b;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{{"_id", "x"}}, {{"_id", "x"}}, "Not required"},
        {{{"_id", "x"}, {"file_size", 10}}, {{"_id", "x"}, {"file_size", 10.0}}, "Not required"},
        {{{"_id", "x"}, {"file_size", 10}}, {{"_id", "x"}}, "Transcode success"},
        {{{"_id", "x"}}, {{"_id", "x"}, {"file_size", 10}}, "Transcode success"},
        {{{"_id", "x"}, {"file_size", 10}}, {{"_id", "x"}, {"file_size", 11}}, "Transcode success"},
        {{{"_id", "x"}, {"file_size", 10}}, {{"_id", "y"}, {"file_size", 10}}, "Transcode success"},
        {Json::object(), {{"_id", ""}}, "Not required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json_dump_compact(c.a) + " " + json_dump_compact(c.b));
        EXPECT_EQ(flow_decision_text(c.a, c.b), c.text);
    }
}

}  // namespace
}  // namespace vornu
