// The finishing steps against a recording fake server: the outcome kinds of
// a run, the W06 and W07 report lines, the item ends by kind, the statistics
// requests, the JSON logs' key orders, the next cycle, and which files the
// finish deletes (only what the run produced).
#include "node/workers/classic/item_finish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/sha256.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A worker context on the rig's server, and the pauses the finish asks for.
struct Finish {
    // Wires the context to the rig's connection, config and logger with fresh state for worker w1
    // of the given type, and creates lib and the job's work folder. library is a real file each
    // test checks survives the finish.
    explicit Finish(const std::string& worker_type = "transcodecpu") {
        context.connection = rig.connection;
        context.nodeConfig = rig.config;
        context.logger = rig.log.logger();
        context.workerState =
            share_worker_state(new_worker_runtime_state("w1", worker_type, "", false, false));
        context.workerId = "w1";
        context.workerType = worker_type;
        fs::create_directories(rig.dir.path() / "lib");
        fs::create_directories(rig.dir.path() / "cache/vornu-workDir2-j1");
        library = rig.dir.write_file("lib/movie.mkv", "library").string();
    }
    // Returns a Sleeper that records each requested pause instead of waiting, so tests run fast
    // and can assert, say, one 2000 ms pause. It captures this, so the Finish must outlive it and
    // stay in place while it is in use.
    Sleeper recorder() {
        return [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    }
    // Path of name inside the work folder vornu-workDir2-j1 that the constructor creates.
    std::string cache(const std::string& name) const {
        return rig.dir.str() + "/cache/vornu-workDir2-j1/" + name;
    }
    // Error finish for cycle 2 of job j1 on the library file, with the given kind and output.
    // isHealthCheck follows the kind's healthcheck prefix, and the deletion guard names the
    // library for both its input and its library path.
    ItemErrorFinish error_finish(const std::string& kind, const std::string& output) {
        return {.job = job,
                .libraryFileRecord = {{"_id", library}, {"file", library}, {"DB", "lib1"}},
                .lastCompletedCacheFile = Json::object(),
                .inputPath = library,
                .outputPath = output,
                .kind = kind,
                .message = "the message",
                .lastCliCommand = "ffmpeg -i a b",
                .decision = std::nullopt,
                .extraReportText = std::nullopt,
                .cycle = 2,
                .isHealthCheck = kind.starts_with("healthcheck"),
                .deletionGuard = {.inputPath = library, .libraryPath = library},
                .sleep = recorder()};
    }

    // The success finish of cycle 2 of a job (cycle 1 made `input`), for a
    // library without a plugin stack.
    TranscodeSuccessFinish success_finish(const std::string& input, const std::string& output,
                                          const std::string& server_output) {
        // lastPluginDetails.id reappears in the file version log as lastPluginId.
        TranscodeDecision decision;
        decision.transcodeSettingsLog = "log";
        decision.lastPluginDetails.id = "plugin-a";
        // completedCycles 1, with input as the only earlier output and the last completed file,
        // describes a job whose cycle 1 made input. A good cycle 2 then raises completedCycles to
        // 2 and makes output the last completed file.
        return {.usesPluginStack = false,
                .cycle = 2,
                .task = Json::object(),
                .job = job,
                .libraryFileRecord = {{"_id", library}, {"file", library}, {"DB", "lib1"}},
                .librarySettings = Json::object(),
                .inputNodePath = input,
                .libraryNodePath = library,
                .outputServerPath = server_output,
                .outputNodePath = output,
                .scanTypes = std::nullopt,
                .decision = decision,
                .lastCliCommand = "cmd",
                .lastCompletedCacheFile = {{"file", input}},
                .completedCycles = 1,
                .earlierOutputs = {CycleOutput{.path = input}},
                .workFolder = rig.dir.str() + "/cache/vornu-workDir2-j1",
                .libraryCacheFolder = "",
                .sleep = recorder()};
    }

    test::JobBodyRig rig;
    WorkerJobContext context;
    std::string library;
    std::vector<std::chrono::milliseconds> pauses;
    // The job's file is given as /lib/movie.mkv, not the rig path held in library.
    const Json job = {{"jobId", "j1"}, {"file", "/lib/movie.mkv"}};
};

TEST(ItemFinish, RunResultsMapToOutcomeKinds) {
    Finish f;
    const std::string output = f.rig.dir.write_file("out.mkv", "x").string();
    const std::string missing = f.rig.dir.str() + "/missing.mkv";
    // Builds a finished run whose exit code text is "0" or "1" to match success; its output text
    // is what non-error messages are expected to start with.
    const auto run = [](bool success, bool cancelled) -> Result<CliRunOutcome> {
        CliRunOutcome outcome;
        outcome.output = "tool output";
        outcome.exitCode = success ? "0" : "1";
        outcome.success = success;
        outcome.cancelled = cancelled;
        return outcome;
    };
    // A run that never started, as an error Result; its text is expected to lead the outcome
    // message.
    const Result<CliRunOutcome> failed_start = make_error("b.Error executing binary: x");
    struct Case {
        const char* name;
        SubworkerOutcome got;
        std::string kind;
        std::string message_start;
    };
    // The fourth argument is false throughout. For health checks the fifth is an error flag that
    // turns a successful run into healthcheckError, while a cancel outranks it. A transcode that
    // succeeds without its output file becomes an error naming the path, then the tool output
    // after a newline.
    const Case cases[] = {
        {"run error",
         transcode_outcome_from_subworker(f.context, f.job, failed_start, false, output),
         "transcodeError", "b.Error executing binary: x"},
        {"success with output",
         transcode_outcome_from_subworker(f.context, f.job, run(true, false), false, output),
         "transcodeSuccess", "tool output"},
        {"success without output",
         transcode_outcome_from_subworker(f.context, f.job, run(true, false), false, missing),
         "transcodeError",
         "Transcode command exited successfully but no output file was produced: " + missing +
             "\ntool output"},
        {"cancelled",
         transcode_outcome_from_subworker(f.context, f.job, run(false, true), false, output),
         "transcodeCancelled", "tool output"},
        {"failed",
         transcode_outcome_from_subworker(f.context, f.job, run(false, false), false, output),
         "transcodeError", "tool output"},
        {"health check run error",
         healthcheck_outcome_from_subworker(f.context, f.job, failed_start, false, false),
         "healthcheckError", "b.Error executing binary"},
        {"health check success",
         healthcheck_outcome_from_subworker(f.context, f.job, run(true, false), false, false),
         "healthcheckSuccess", "tool output"},
        {"health check error flag",
         healthcheck_outcome_from_subworker(f.context, f.job, run(true, false), false, true),
         "healthcheckError", "tool output"},
        {"health check error flag and cancel",
         healthcheck_outcome_from_subworker(f.context, f.job, run(true, true), false, true),
         "healthcheckCancelled", "tool output"},
        {"health check failed",
         healthcheck_outcome_from_subworker(f.context, f.job, run(false, false), false, false),
         "healthcheckError", "tool output"},
    };
    // Only message starts are compared, so text appended after the expected part passes.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.kind, c.kind) << c.name;
        EXPECT_TRUE(c.got.message.starts_with(c.message_start)) << c.name << ": " << c.got.message;
    }
}

TEST(ItemFinish, TheErrorFinishReportsCleansAndEndsByKind) {
    struct Case {
        const char* name;
        std::string kind;
        std::string status;  // empty: no item end
        std::string stagedLog;
        std::vector<std::string> verdicts;
        size_t incdecs;
    };
    // Only health check errors bump the library statistic, and cancels carry the message as
    // stagedLog and give no verdict. A misspelt kind ends no item yet still deletes the output and
    // writes the same report lines.
    const Case cases[] = {
        {"transcode error", "transcodeError", "transcodeError", "", {"tErr"}, 0},
        {"health check error", "healthcheckError", "healthcheckError", "", {"hErr"}, 1},
        {"transcode cancelled", "transcodeCancelled", "transcodeCancelled", "the message", {}, 0},
        {"health check cancelled",
         "healthcheckCancelled",
         "healthcheckCancelled",
         "the message",
         {},
         0},
        {"a misspelt kind", "transcodeErorr", "", "", {}, 0},
    };
    for (const Case& c : cases) {
        Finish f;
        // The output is new in the job's work folder, so it counts as the run's own and must be
        // deleted.
        const std::string output =
            f.rig.dir.write_file("cache/vornu-workDir2-j1/new.mkv", "new").string();
        EXPECT_TRUE(finish_item_with_error(f.context, f.error_finish(c.kind, output)).ok())
            << c.name;
        EXPECT_FALSE(fs::exists(output)) << c.name << ": the run's own output goes";
        // Each kind, the misspelt one included, asks for the same single 2000 ms pause; the
        // missing-output test, which deletes nothing, expects none.
        EXPECT_EQ(f.pauses, std::vector<std::chrono::milliseconds>{2000ms}) << c.name;
        EXPECT_TRUE(fs::exists(f.library)) << c.name;
        const Json end = f.rig.item_end();
        if (c.status.empty()) {
            EXPECT_TRUE(end.is_null()) << c.name;
        } else {
            ASSERT_TRUE(end.is_object()) << c.name;
            EXPECT_EQ(end["status"], c.status) << c.name;
            EXPECT_EQ(end["stagedLog"], c.stagedLog) << c.name;
        }
        const auto lines = f.rig.report_lines("[2/2] Delete success");
        ASSERT_GE(lines.size(), 5u);
        // The report must open with the error header, the processing line and both delete steps,
        // in that order.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                  (std::vector<std::string>{
                      "[-error-]", "[Step W07] [C2] Worker [-error-]",
                      "Error encountered when processing \"" + f.library + "\"",
                      "[1/2] Trying to delete errored cache file \"" + output + "\"",
                      "[2/2] Delete success"}))
            << c.name;
        EXPECT_EQ(f.rig.verdicts(c.verdicts.size()), c.verdicts) << c.name;
        // incdecs is compared exactly, so a cancel or a transcode error that sent a library
        // statistic would fail.
        EXPECT_EQ(f.rig.crud_requests("LibrarySettingsJSONDB", "incdec").size(), c.incdecs)
            << c.name;
    }
}

TEST(ItemFinish, AMissingOutputIsAnAlertAndTheDecisionIsLoggedAsACycle) {
    Finish f;
    const std::string missing = f.cache("none.mkv");
    // Setting a decision makes the finish log the cycle as a pluginCycleLogJSONString line whose
    // workerLog is the decision's transcodeSettingsLog.
    ItemErrorFinish finish = f.error_finish("transcodeError", missing);
    TranscodeDecision decision;
    decision.transcodeSettingsLog = "settings log";
    finish.decision = decision;
    ASSERT_TRUE(finish_item_with_error(f.context, finish).ok());
    // The output never existed, so nothing is deleted and no pause is asked for.
    EXPECT_TRUE(f.pauses.empty());
    // The alert has two spaces and a CRLF before the quoted path, and must appear verbatim.
    const std::string alert = "Vornu ALERT: NO OUTPUT FILE PRODUCED:  \r\n\"" + missing + "\"";
    const auto lines = f.rig.report_lines("Updating transcode stats");
    // The raw string fixes the key order nodeName, workerID, pluginCycle, outcome, workerLog,
    // lastCliCommand. The log must keep that order, with pluginCycle the finish's cycle 2 and
    // outcome error.
    const std::vector<std::string> expected = {
        "[-error-]",
        "[Step W07] [C2] Worker [-error-]",
        "Error encountered when processing \"" + f.library + "\"",
        "Checking new cache file",
        alert,
        R"(pluginCycleLogJSONString:{"nodeName":"node-a","workerID":"w1","pluginCycle":2,"outcome":"error","workerLog":"settings log","lastCliCommand":"ffmpeg -i a b"})",
        "Updating transcode stats"};
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // The same alert must also reach the logger at WARN level.
    const auto logged = f.rig.log.lines();
    EXPECT_NE(
        std::find_if(logged.begin(), logged.end(),
                     [](const std::string& line) {
                         return line.starts_with("WARN Vornu ALERT: NO OUTPUT FILE PRODUCED:");
                     }),
        logged.end());
}

TEST(ItemFinish, AnOutputTheRunDidNotProduceIsKept) {
    struct Case {
        const char* name;
        std::string kind;
    };
    // A plugin's custom run names the library file (or a file that was there
    // before the tool started) as its output, then fails or is cancelled.
    for (const Case& c :
         {Case{"failed", "transcodeError"}, Case{"cancelled", "transcodeCancelled"}}) {
        Finish f;
        const std::string digest = *sha256_file_hex(f.library);
        const std::string earlier = f.rig.dir.write_file("elsewhere/old.mkv", "old").string();
        // Here the output is the library file itself and the input a cache file, so only the
        // library check can keep it; the guard's input moves with the input path.
        ItemErrorFinish on_library = f.error_finish(c.kind, f.library);
        on_library.inputPath = f.cache("c1.mkv");
        on_library.deletionGuard.inputPath = on_library.inputPath;
        ASSERT_TRUE(finish_item_with_error(f.context, on_library).ok()) << c.name;
        ItemErrorFinish on_earlier = f.error_finish(c.kind, earlier);
        // preexistingOutput records earlier's identity before the run, marking it as a file the
        // tool did not create.
        on_earlier.deletionGuard.preexistingOutput = file_identity(earlier);
        ASSERT_TRUE(finish_item_with_error(f.context, on_earlier).ok()) << c.name;

        EXPECT_EQ(*sha256_file_hex(f.library), digest) << c.name;
        EXPECT_TRUE(fs::exists(earlier)) << c.name;
        // Neither finish deletes anything, so neither asks for a pause.
        EXPECT_TRUE(f.pauses.empty()) << c.name;
        // Each keep reason is logged exactly once over the two finishes, so each guard fires only
        // for its own file.
        EXPECT_EQ(f.rig.log.count("WARN Keeping \"" + f.library + "\": it is the library file"), 1u)
            << c.name;
        EXPECT_EQ(
            f.rig.log.count("WARN Keeping \"" + earlier + "\": it existed before the tool started"),
            1u)
            << c.name;
    }
}

TEST(ItemFinish, AFailedStatisticsUpdateIsLoggedAndTheSecondIsStillSent) {
    Finish f("healthcheckcpu");
    // The library statistic request gets HTTP 200 with an error in its body, which the finish must
    // treat as a failed update.
    f.rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                      "LibrarySettingsJSONDB",
                                      {{"status", 200}, {"body", {{"error", "locked"}}}});
    // A health check success for cycle 1. The failed first update is logged with collection,
    // document, key and error text, yet the StatisticsJSONDB increment and the item end still
    // follow.
    const auto ended = handle_worker_success(
        f.context,
        HealthcheckSuccessFinish{.cycle = 1,
                                 .extraReportText = "Subworker exited null",
                                 .job = f.job,
                                 .libraryFileRecord = {{"file", f.library}, {"DB", "lib1"}},
                                 .stagedLog = ""});
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(*ended, SuccessEnd::Ended);
    EXPECT_EQ(
        f.rig.log.count(
            "ERROR Error updating stats LibrarySettingsJSONDB/lib1/totalHealthCheckCount: locked"),
        1u);
    const auto stats = f.rig.crud_requests("StatisticsJSONDB", "incdec");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["docID"], "statistics");
    // dump() pins both the key order, key before inc, and the float form 1.0.
    EXPECT_EQ(stats[0]["obj"].dump(), R"({"key":"totalHealthCheckCount","inc":1.0})");
    EXPECT_EQ(f.rig.item_end()["status"], "healthcheckSuccess");
    // A success sets the shared worker state's percentage to 100.
    EXPECT_EQ(f.context.workerState->lock()->percentage, 100.0);
}

TEST(ItemFinish, ATranscodeSuccessRescansAndAsksForTheNextCycleOrEnds) {
    struct Case {
        const char* name;
        bool usesPluginStack;
        bool outputReadable;
        std::string lastLine;
        SuccessEnd end;
        std::string status;  // of the item end; empty for none
    };
    // A plugin stack with a scanned output asks for the next cycle and ends no item. With no stack
    // the item ends as transcodeSuccess, and a failed rescan ends it as transcodeError. lastLine
    // is the report line each path must write.
    const Case cases[] = {
        {"plugin stack", true, true, "Transcodes during this job so far: 2", SuccessEnd::NextCycle,
         ""},
        {"no plugin stack", false, true, "[Step W08] [-success-] Job end", SuccessEnd::Ended,
         "transcodeSuccess"},
        {"rescan failed", true, false, "[Step W07] [C2] Worker [-error-]", SuccessEnd::RescanFailed,
         "transcodeError"},
    };
    for (const Case& c : cases) {
        Finish f;
        const std::string input = f.cache("c1.mkv");
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), input);
        const std::string output = f.cache("c2.mkv");
        // In the rescan case the output file is never made and its server path is left empty.
        if (c.outputReadable) fs::copy_file(input, output);
        // A scan needs the file's path: without one it fails.
        TranscodeSuccessFinish finish =
            f.success_finish(input, output, c.outputReadable ? output : "");
        finish.usesPluginStack = c.usesPluginStack;
        // finish is updated in place by the call, which the cycle and cache file checks below read
        // back.
        const auto ended = handle_worker_success(f.context, finish);
        ASSERT_TRUE(ended.ok()) << c.name << ": " << ended.error();
        EXPECT_EQ(*ended, c.end) << c.name;
        // The superseded cache file goes once the new one is scanned.
        EXPECT_EQ(fs::exists(input), !c.outputReadable) << c.name;
        EXPECT_TRUE(fs::exists(f.library)) << c.name;
        const auto lines = f.rig.report_lines(c.lastLine);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.lastLine), lines.end()) << c.name;
        if (c.outputReadable) {
            // completedCycles goes from 1 to 2, and the last completed cache file moves from input
            // to output.
            EXPECT_EQ(finish.completedCycles, 2u) << c.name;
            EXPECT_EQ(finish.lastCompletedCacheFile["file"], output) << c.name;
            const auto version = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.starts_with("fileVersionLogJSONString:");
            });
            ASSERT_NE(version, lines.end());
            // 25 is the length of "fileVersionLogJSONString:", so the rest is the JSON; its keys
            // must come in the order listed below.
            const Json log = Json::parse(version->substr(25));
            std::vector<std::string> keys;
            for (auto& [key, value] : log.items())
                keys.push_back(key);
            EXPECT_EQ(keys,
                      (std::vector<std::string>{"lastCliCommand", "lastPluginId", "sourceFile"}));
            EXPECT_EQ(log["lastPluginId"], "plugin-a");
        }
        const Json end = f.rig.item_end();
        if (c.status.empty())
            EXPECT_TRUE(end.is_null()) << c.name;
        else
            EXPECT_EQ(end.value("status", ""), c.status) << c.name;
    }
}

// A tool that exits 0 is judged by what it wrote: output ffprobe cannot read
// ends the cycle as a failed transcode, and goes only when the tool made it.
// A file the tool left as it found it passes as it did before.
TEST(ItemFinish, AnUnreadableOutputFailsTheCycleOnlyWhenTheToolWroteIt) {
    enum class Before { Nothing, UnchangedByTheTool, RewrittenByTheTool };
    struct Case {
        const char* name;
        Before before;
        SuccessEnd end;
        bool outputKept;
    };
    const Case cases[] = {
        {"written by the tool", Before::Nothing, SuccessEnd::OutputUnusable, false},
        {"stood there, left unchanged", Before::UnchangedByTheTool, SuccessEnd::NextCycle, true},
        {"stood there, rewritten", Before::RewrittenByTheTool, SuccessEnd::OutputUnusable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Finish f;
        const std::string input = f.cache("c1.mkv");
        fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), input);
        // The output holds bytes that are not media, so ffprobe cannot read it.
        const std::string output = f.rig.dir.write_file("out/c2.mkv", "not a media file").string();
        TranscodeSuccessFinish finish = f.success_finish(input, output, output);
        finish.usesPluginStack = true;
        // For a file that stood there before, its identity and stamp are taken now as at the
        // tool's start; the rewritten case then changes its content so the finish can see the tool
        // wrote it.
        if (c.before != Before::Nothing) {
            finish.preexistingOutput = file_identity(output);
            finish.outputStampBeforeTool = file_stamp(output);
        }
        if (c.before == Before::RewrittenByTheTool) f.rig.dir.write_file("out/c2.mkv", "garbage");
        const auto ended = handle_worker_success(f.context, finish);
        ASSERT_TRUE(ended.ok()) << ended.error();
        EXPECT_EQ(*ended, c.end);
        // Only a file the tool created goes; one that stood there stays, even when rewritten and
        // unusable.
        EXPECT_EQ(fs::exists(output), c.outputKept);
        const Json end = f.rig.item_end();
        if (c.end == SuccessEnd::OutputUnusable) {
            EXPECT_EQ(end.value("status", ""), "transcodeError");
            // A failed cycle keeps its input cache file, and the error line quotes the unreadable
            // output's path.
            EXPECT_TRUE(fs::exists(input));
            const auto lines = f.rig.report_lines("[Step W07] [C2] Worker [-error-]");
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "Transcode command exited successfully but FFprobe could not read "
                                "its output file: \"" +
                                    output + "\""),
                      lines.end());
        } else {
            EXPECT_TRUE(end.is_null());
        }
    }
}

// A cycle whose result never reaches the server is no success: an unmapped
// node's upload that fails on every attempt, or a rescan that fails, records
// only the error, counts no transcode, and leaves the job's last good file.
TEST(ItemFinish, AFailedUploadOrRescanCountsNoSuccessAndKeepsTheInput) {
    struct Case {
        const char* name;
        bool unmapped;
    };
    for (const Case& c :
         {Case{"upload answers 500 on every attempt", true}, Case{"rescan fails", false}}) {
        SCOPED_TRACE(c.name);
        Finish f;
        const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
        TranscodeSuccessFinish finish = f.success_finish("", "", "");
        if (c.unmapped) {
            // The server's library file, downloaded into the node's cache, is the input.
            const std::string cache = f.rig.dir.str() + "/node-cache";
            // An unmapped node has to upload its output to the server, and every upload here is
            // answered 500.
            f.context.nodeConfig.nodeType = "unmapped";
            f.context.nodeConfig.unmappedNodeCache = cache;
            f.rig.server.receive_uploads("/api/v2/file/upload");
            f.rig.server.set_reply("POST", "/api/v2/file/upload",
                                   {{"status", 500}, {"body", "unavailable"}});
            const std::string server_output = "/srv/cache/vornu-workDir2-j1/c1.mkv";
            fs::create_directories(cache + "/srv/lib");
            fs::create_directories(cache + "/srv/cache/vornu-workDir2-j1");
            fs::copy_file(clip, cache + "/srv/lib/movie.mkv");
            // Server paths are mirrored under the node cache, so cache + server_output is the
            // node's copy of the server output path.
            fs::copy_file(clip, cache + server_output);
            finish = f.success_finish(cache + "/srv/lib/movie.mkv", cache + server_output,
                                      server_output);
            // As cycle 1 on an unmapped node, the input is the downloaded library file itself,
            // with no earlier cycles or outputs.
            finish.libraryNodePath = finish.inputNodePath;
            finish.libraryFileRecord = {
                {"_id", "/srv/lib/movie.mkv"}, {"file", "/srv/lib/movie.mkv"}, {"DB", "lib1"}};
            finish.librarySettings = {{"folder", "/srv/lib"}, {"cache", "/srv/cache"}};
            finish.cycle = 1;
            finish.completedCycles = 0;
            finish.earlierOutputs.clear();
        } else {
            fs::copy_file(clip, f.cache("c1.mkv"));
            fs::copy_file(clip, f.cache("c2.mkv"));
            // The empty server output path is what makes this case's rescan fail.
            finish = f.success_finish(f.cache("c1.mkv"), f.cache("c2.mkv"), "");
        }
        const auto ended = handle_worker_success(f.context, finish);
        ASSERT_TRUE(ended.ok()) << ended.error();

        EXPECT_EQ(f.rig.item_end().value("status", ""), "transcodeError");
        size_t uploads = 0;
        // Counts requests to the upload path, with the comparison adding 0 or 1; five means five
        // attempts in all before the finish gives up.
        for (const Json& record : f.rig.server.requests())
            uploads += record["path"] == "/api/v2/file/upload";
        EXPECT_EQ(uploads, c.unmapped ? 5u : 0u);
        // The input survives and neither statistic is incremented, since the cycle never counted
        // as a transcode.
        EXPECT_TRUE(fs::exists(finish.inputNodePath));
        EXPECT_TRUE(f.rig.crud_requests("LibrarySettingsJSONDB", "incdec").empty());
        EXPECT_TRUE(f.rig.crud_requests("StatisticsJSONDB", "incdec").empty());
        // Outcomes are recorded from threads of their own: give a stray one time to arrive.
        EXPECT_EQ(f.rig.verdicts(1), std::vector<std::string>{"tErr"});
        std::this_thread::sleep_for(500ms);
        // The second read, after the pause, must still hold only tErr, so no later verdict
        // arrived.
        EXPECT_EQ(f.rig.verdicts(0), std::vector<std::string>{"tErr"});
    }
}

TEST(ItemFinish, MarkJobErrorEndsByWorkerType) {
    struct Case {
        std::string workerType;
        std::string status;  // empty: nothing sent
        Json lastCompletedCacheFile;
    };
    const Json given = {{"file", "/c/x.mkv"}};
    // The end follows the worker type. A transcode worker passes the given cache file through, and
    // a health check worker replaces it with empty _id, file, DB and footprintId. Any other type
    // sends no end.
    const Case cases[] = {
        {"transcodecpu", "transcodeError", given},
        {"healthcheckgpu",
         "healthcheckError",
         {{"_id", ""}, {"file", ""}, {"DB", ""}, {"footprintId", ""}}},
        {"somethingelse", "", nullptr},
    };
    for (const Case& c : cases) {
        Finish f(c.workerType);
        // The item end's _id is expected to be the library record's file, /lib/a.mkv.
        ASSERT_TRUE(mark_job_error(f.context, {{"file", "/lib/a.mkv"}}, given, f.job, true).ok());
        const Json end = f.rig.item_end();
        if (c.status.empty()) {
            EXPECT_TRUE(end.is_null()) << c.workerType;
            continue;
        }
        EXPECT_EQ(end["status"], c.status) << c.workerType;
        EXPECT_EQ(end["_id"], "/lib/a.mkv") << c.workerType;
        // Compared through dump, so field order and types must match, not only values.
        EXPECT_EQ(end["lastCompletedCacheFile"].dump(), c.lastCompletedCacheFile.dump())
            << c.workerType;
    }
}

}  // namespace
}  // namespace vornu
