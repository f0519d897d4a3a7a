// The health check through the worker loop with the real tools, against the
// fake server: good clips pass, a clip damaged in the middle and a tool that
// reports decoding errors but exits 0 fail, a library with neither kind of
// check starts no tool; and the command each library and worker gets.
#include "node/workers/classic/healthcheck_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/sha256.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// True when any line starts with prefix; an empty vector gives false, so a report with no matching
// section fails the check.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

// Copies a generated clip to lib/clip.mkv under the rig's directory and returns the path. The name
// is fixed, so each rig can call this once: std::filesystem::copy_file throws when the target
// already exists.
std::string library_copy(const test::JobBodyRig& rig, const test::ClipSpec& spec) {
    fs::create_directories(rig.dir.path() / "lib");
    const std::string path = rig.dir.str() + "/lib/clip.mkv";
    fs::copy_file(test::test_clip(spec), path);
    return path;
}

TEST(HealthcheckJob, GoodClipsPassTheQuickAndTheThoroughCheck) {
    struct Case {
        const char* name;
        Json settings;
    };
    // When both flags are set the expected command is the HandBrakeCLI scan, because the command
    // checks below derive the expected tool from handbrakescan alone.
    const Case cases[] = {
        {"HandBrakeCLI scan", {{"handbrakescan", true}}},
        {"ffmpeg decode", {{"ffmpegscan", true}}},
        {"both: the scan wins", {{"handbrakescan", true}, {"ffmpegscan", true}}},
    };
    for (const Case& c : cases) {
        test::JobBodyRig rig;
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        // Digest taken before the run; comparing it at the end shows the check read the library
        // file without changing it.
        const std::string digest = *sha256_file_hex(clip);
        rig.run_task("healthcheckcpu", test::rig_task(rig, clip, c.settings));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object()) << c.name;
        EXPECT_EQ(end["status"], "healthcheckSuccess") << c.name;
        EXPECT_EQ(rig.verdicts(1), std::vector<std::string>{"hSuc"}) << c.name;
        const auto stats = rig.crud_requests("LibrarySettingsJSONDB", "incdec");
        ASSERT_EQ(stats.size(), 1u) << c.name;
        EXPECT_EQ(stats[0]["docID"], "lib1");
        // The increment is compared with 1.0, and the next line also requires a floating-point
        // number, which the equality alone may not enforce.
        EXPECT_EQ(stats[0]["obj"], (Json{{"key", "totalHealthCheckCount"}, {"inc", 1.0}}));
        EXPECT_TRUE(stats[0]["obj"]["inc"].is_number_float());
        ASSERT_EQ(rig.crud_requests("StatisticsJSONDB", "incdec").size(), 1u) << c.name;

        const auto lines = rig.report_lines("[Step W06] [C1] Worker [-success-]");
        // The command line as sent to the subworker names the tool that ran.
        const bool scan = c.settings.value("handbrakescan", false);
        // The command as sent is the report line starting "[2/3] ". Exactly one of --scan
        // (HandBrakeCLI) and -f null (an ffmpeg decode to no output) must appear in it.
        const auto sent = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[2/3] ");
        });
        ASSERT_NE(sent, lines.end()) << c.name;
        EXPECT_EQ(sent->find("--scan") != std::string::npos, scan) << *sent;
        EXPECT_EQ(sent->find("-f null") != std::string::npos, !scan) << *sent;
        EXPECT_EQ(*sha256_file_hex(clip), digest) << c.name;
    }
}

TEST(HealthcheckJob, DecodingErrorsFailTheCheckEvenWhenTheToolExitsZero) {
    test::StandInTools tools;
    const std::string lying_ffmpeg = tools.write_tool(
        "ffmpeg", "echo 'frame=1 [h264 @ 0x1] Error while decoding stream #0:0' >&2; exit 0");
    struct Case {
        const char* name;
        bool damaged;
        std::string ffmpeg;
    };
    const Case cases[] = {
        {"a clip damaged in the middle", true, ""},
        {"a tool that prints the phrase and exits 0", false, lying_ffmpeg},
    };
    for (const Case& c : cases) {
        test::JobBodyRig rig;
        rig.config.ffmpegPath = c.ffmpeg;
        const std::string clip =
            library_copy(rig, {.size = test::ClipSize::P480, .seconds = 2, .damaged = c.damaged});
        rig.run_task("healthcheckcpu", test::rig_task(rig, clip, {{"ffmpegscan", true}}));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object()) << c.name;
        EXPECT_EQ(end["status"], "healthcheckError") << c.name;
        // Both failures are expected to be reported with the same FFmpeg error line, whether the
        // errors came from the clip or only from the tool's text.
        const auto lines = rig.report_lines("[Step W07] [C1] Worker [-error-]");
        EXPECT_TRUE(has_line_starting(lines, "FFmpeg [-error-] detected when processing file"))
            << c.name;
        EXPECT_EQ(rig.verdicts(1), std::vector<std::string>{"hErr"}) << c.name;
        // A failed check still counts: one library statistics increment is expected, as for a
        // pass.
        EXPECT_EQ(rig.crud_requests("LibrarySettingsJSONDB", "incdec").size(), 1u) << c.name;
    }
}

TEST(HealthcheckJob, ALibraryWithNeitherCheckStartsNoTool) {
    test::JobBodyRig rig;
    test::StandInTools tools;
    rig.config.ffmpegPath = tools.write_tool("ffmpeg", "exit 0");
    rig.config.handbrakePath = tools.write_tool("HandBrakeCLI", "exit 0");
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
    // An empty settings object enables neither check, and the item is expected to end as an error
    // with that reason as its staged log.
    rig.run_task("healthcheckcpu", test::rig_task(rig, clip, Json::object()));

    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "healthcheckError");
    EXPECT_EQ(end["stagedLog"],
              "Healthcheck task has neither handbrakescan nor ffmpegscan enabled");
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    EXPECT_TRUE(tools.calls("HandBrakeCLI").empty());
}

TEST(HealthcheckJob, AStopDuringTheRunCancelsTheCheckAndLeavesNothingRunning) {
    test::JobBodyRig rig;
    const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 10});
    const std::string digest = *sha256_file_hex(clip);
    // A thread issues a user stop once the report shows the subworker running its command; it must
    // be joined after run_task returns.
    std::thread stop = rig.stop_on_line("Subworker:Running CLI", "user");
    const Json end_state = rig.run_task(
        "healthcheckcpu", test::rig_task(rig, clip, {{"ffmpegscan", true}},
                                         {{"thoroughHealthCheckCpuExtraInputArgs", "-re"}}));
    stop.join();

    // run_task's own end state says Cancelled, while the item end uses the health check's
    // healthcheckCancelled status with the user cancel reason leading its staged log.
    EXPECT_EQ(end_state["status"], "Cancelled");
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "healthcheckCancelled");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(CANCEL_REASON_USER))
        << end["stagedLog"];
    // No process naming the rig's directory may survive, so the stop has to end the tool, not only
    // the job.
    EXPECT_TRUE(test::processes_mentioning(rig.dir.str()).empty());
    EXPECT_EQ(*sha256_file_hex(clip), digest);
}

// A cancel stored while a scan's settings read waits out its pause after a
// 500: the read went on being retried for ever. It is abandoned there, and
// the check ends cancelled without starting its tool.
TEST(HealthcheckJob, ACancelDuringTheRetryPauseAfterA500WasRetriedForEver) {
    const struct {
        const char* name;
        size_t goodReads;  // settings reads answered before the 500s
    } cases[] = {{"the library file's scan", 0}, {"the check's own scan", 1}};
    // Settings reads are answered 500 once the queued replies run out; goodReads successes are
    // queued first, so the 500 arrives on read goodReads + 1.
    const Json failure = {{"status", 500}, {"body", "busy"}};
    const Json good = {{"status", 200}, {"body", Json::object()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::JobBodyRig rig;
        test::StandInTools tools;
        rig.config.ffmpegPath = tools.write_tool("ffmpeg", "exit 0");
        const std::string clip = library_copy(rig, {.size = test::ClipSize::P480, .seconds = 1});
        const auto answer = [&](const Json& reply) {
            rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                            "SettingsGlobalJSONDB", reply);
        };
        answer(failure);
        rig.server.queue_replies_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                            "SettingsGlobalJSONDB",
                                            std::vector<Json>(c.goodReads, good));
        // In each retry pause a cancel is stored and the reply turns good, so a retry after the
        // pause would succeed and push the read count past goodReads + 1.
        rig.cancel_in_retry_pauses([&] { answer(good); });
        const Json end_state =
            rig.run_task("healthcheckcpu", test::rig_task(rig, clip, {{"ffmpegscan", true}}));

        // goodReads + 1 reads: the answered ones plus the single 500, with no retry after the
        // cancel.
        EXPECT_EQ(rig.crud_requests("SettingsGlobalJSONDB", "getById").size(), c.goodReads + 1);
        EXPECT_TRUE(rig.ended_cancelled_by_user(end_state, "healthcheckCancelled"));
        EXPECT_TRUE(tools.calls("ffmpeg").empty());
    }
}

// build_healthcheck_command is called directly, with no tool run. args are the input options, -i
// and the source, the output options, then the output path. preset joins the two option groups
// with ", ".
TEST(HealthcheckJob, TheCommandFollowsTheLibraryTheWorkerAndTheExtras) {
    WorkerJobContext context;
    context.nodeConfig.ffmpegPath = "/opt/ffmpeg";
    context.nodeConfig.handbrakePath = "/opt/HandBrakeCLI";
    const Json settings = {{"ffmpegscan", true}};
    // workDir decides the output folder: the path must start with workDir/a-VornuCacheFile- for
    // source a.mkv and end in .mp4.
    const Json out_obj = {{"workDir", "/cache/vornu-workDir2-j1"}};
    struct Case {
        const char* name;
        std::string worker;
        Json task;
        std::vector<std::string> input;   // before "-i"
        std::vector<std::string> output;  // between the source and the output path
        std::string preset;
    };
    // Arguments every ffmpeg check starts and ends with; extras are appended after each group.
    const std::vector<std::string> plain_in = {"-stats", "-v", "error"};
    const std::vector<std::string> plain_out = {"-f", "null", "-max_muxing_queue_size", "9999"};
    // Blank extras add nothing, GPU extras are ignored by a CPU worker, and a qsv selection adds
    // -hwaccel qsv. The capitalised QSV does not match qsv and gets the nvdec arguments with CUDA
    // output instead.
    const Case cases[] = {
        {"CPU without extras", "healthcheckcpu", Json::object(), plain_in, plain_out,
         "-stats -v error, -f null -max_muxing_queue_size 9999"},
        {"CPU extras of blanks change nothing",
         "healthcheckcpu",
         {{"thoroughHealthCheckCpuExtraInputArgs", "  "}, {"thoroughHealthCheckCpuExtraArgs", " "}},
         plain_in,
         plain_out,
         "-stats -v error, -f null -max_muxing_queue_size 9999"},
        {"CPU extras",
         "healthcheckcpu",
         {{"thoroughHealthCheckCpuExtraInputArgs", "-threads 1"},
          {"thoroughHealthCheckCpuExtraArgs", "-t 5"},
          {"thoroughHealthCheckGpuExtraArgs", "-ignored"}},
         {"-stats", "-v", "error", "-threads", "1"},
         {"-f", "null", "-max_muxing_queue_size", "9999", "-t", "5"},
         "-stats -v error -threads 1, -f null -max_muxing_queue_size 9999 -t 5"},
        {"GPU qsv",
         "healthcheckgpu",
         {{"gpuSelect", "qsv"}},
         {"-stats", "-v", "error", "-hwaccel", "qsv"},
         plain_out,
         "-stats -v error -hwaccel qsv, -f null -max_muxing_queue_size 9999"},
        {"GPU QSV in capitals gets the nvenc arguments",
         "healthcheckgpu",
         {{"gpuSelect", "QSV"}},
         {"-stats", "-v", "error", "-hwaccel", "nvdec", "-hwaccel_output_format", "cuda"},
         plain_out,
         "-stats -v error -hwaccel nvdec -hwaccel_output_format cuda, -f null "
         "-max_muxing_queue_size 9999"},
    };
    for (const Case& c : cases) {
        // The two source paths are equal here, so -i /lib/a.mkv is expected whichever of them the
        // builder uses.
        auto command = build_healthcheck_command(context, {.task = c.task,
                                                           .librarySettings = settings,
                                                           .outObj = out_obj,
                                                           .workerType = c.worker,
                                                           .serverSourcePath = "/lib/a.mkv",
                                                           .nodeSourcePath = "/lib/a.mkv"});
        ASSERT_TRUE(command.ok()) << c.name;
        const std::string out = command->outputPath.value_or("");
        // Only the two ends of the output path are fixed, so the path itself is read back into the
        // expected argument list.
        EXPECT_TRUE(out.starts_with("/cache/vornu-workDir2-j1/a-VornuCacheFile-")) << out;
        EXPECT_TRUE(out.ends_with(".mp4")) << out;
        std::vector<std::string> expected = c.input;
        expected.insert(expected.end(), {"-i", "/lib/a.mkv"});
        expected.insert(expected.end(), c.output.begin(), c.output.end());
        expected.push_back(out);
        EXPECT_EQ(command->args, expected) << c.name;
        EXPECT_EQ(command->cliType, "ffmpeg");
        // cliPath comes from the node config's ffmpegPath.
        EXPECT_EQ(command->cliPath, "/opt/ffmpeg");
        EXPECT_EQ(command->preset, c.preset) << c.name;
    }

    // With handbrakescan the command is HandBrakeCLI's: -i source, -o output and --scan, with none
    // of the ffmpeg options, and preset is only --scan.
    const Json scan = {{"handbrakescan", true}};
    auto handbrake = build_healthcheck_command(context, {.task = Json::object(),
                                                         .librarySettings = scan,
                                                         .outObj = out_obj,
                                                         .workerType = "healthcheckcpu",
                                                         .serverSourcePath = "/lib/a.mkv",
                                                         .nodeSourcePath = "/lib/a.mkv"});
    ASSERT_TRUE(handbrake.ok());
    EXPECT_EQ(handbrake->args, (std::vector<std::string>{"-i", "/lib/a.mkv", "-o",
                                                         *handbrake->outputPath, "--scan"}));
    EXPECT_EQ(handbrake->preset, "--scan");
    // An empty server path and a node path of only a space must fail with the missing-source error
    // instead of building a command.
    auto blank = build_healthcheck_command(context, {.task = Json::object(),
                                                     .librarySettings = settings,
                                                     .outObj = out_obj,
                                                     .workerType = "healthcheckcpu",
                                                     .serverSourcePath = "",
                                                     .nodeSourcePath = " "});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "Healthcheck task is missing source file path");
}

}  // namespace
}  // namespace vornu
