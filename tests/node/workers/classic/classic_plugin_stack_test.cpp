// The classic plugin stack through the real plugin runner, with the small
// test plugins of tests/fixtures/plugins/Local and the stand-in pnpm.
#include "node/workers/classic/classic_plugin_stack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process/ignore_sigpipe.h"
#include "node/plugins/runner.h"
#include "tests/support/env_guard.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// The entry is a Local plugin whose _id is "lib-" plus its id and whose checked flag is true. Its
// InputsDB becomes the pluginInputs the plugin sees.
Json entry(const std::string& id, Json inputs = Json::object()) {
    return {{"_id", "lib-" + id},
            {"id", id},
            {"source", "Local"},
            {"checked", true},
            {"InputsDB", std::move(inputs)}};
}

Json transcode(const std::string& preset) {
    return entry("vornuTestTranscode", {{"preset", preset}});
}

// Sets the plugin's answer input directly, for the cases about how returned fields are kept or
// filled in.
Json answering(Json answer) {
    return entry("vornuTestTranscode", {{"answer", std::move(answer)}});
}

class ClassicPluginStack : public ::testing::Test {
  protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a runner that has already exited gives an error instead
        // of ending the test process.
        ignore_sigpipe();
        // Clearing these keeps the host environment from changing how the plugin runner behaves.
        for (const char* name : {"NODE_ENV", "vornuConfig", "inContainer"})
            env.unset(name);
        paths = test::make_plugin_app_tree(dir.path(), env);
        config.ffmpegPath = "/usr/bin/ffmpeg";
        config.handbrakePath = "/usr/bin/HandBrakeCLI";
        config.mkvpropeditPath = "/usr/bin/mkvpropedit";
        context.workerType = "transcodecpu";
        context.gpuSelect = "-";
        // The context holds pointers into this fixture, so the fixture must outlive every run; the
        // file record serves as both fileRecord and originalLibraryFile.
        context.fileRecord = &file;
        context.librarySettings = &library;
        context.originalLibraryFile = &file;
        context.job = &job;
        context.cacheFilePath = "/cache/a-VornuCacheFile-abcdefg.mkv";
        // Job log lines are kept in order so tests can compare the exact sequence.
        context.jobLog = [this](const std::string& line) { job_log.push_back(line); };
    }

    ItranscodeSettingResult run(const std::vector<Json>& stack) {
        // The stack goes in as the library's pluginIDs, which settings_plugin reads.
        library["pluginIDs"] = stack;
        return settings_plugin(config, paths, context);
    }

    // The text of the job-log line "Error <text>", if there is one.
    std::optional<std::string> logged_error() const {
        for (const std::string& line : job_log)
            if (line.rfind("Error ", 0) == 0) return line.substr(6);
        return std::nullopt;
    }

    test::EnvGuard env;
    test::TempDir dir;
    RuntimePaths paths;
    NodeConfig config;
    Json file = {{"_id", "/media/a.mp4"}, {"file", "/media/a.mp4"}, {"video_codec_name", "h264"}};
    Json library = {{"_id", "lib1"}};
    Json job = {{"jobId", "j1"}};
    TranscodeDecisionContext context;
    std::vector<std::string> job_log;
};

TEST_F(ClassicPluginStack, JobLogLinesStackLogAndInstallOrder) {
    // pluginRaw text on an entry is echoed into the job log after "[1/5] Reading plugin" and also
    // opens transcodeSettingsLog.
    Json reported = entry("vornuTestFilter", {{"pass", true}});
    reported["pluginRaw"] = "error: plugin source not found";
    const ItranscodeSettingResult settings = run({reported, transcode("<io>-c copy")});

    EXPECT_TRUE(settings.processFile);
    // Each plugin gets a header "Plugin: <_id>:  <id>" with two spaces, then five numbered steps,
    // with its inputs printed as JSON after step 4. The transcode plugin's printed inputs include
    // process, container and answer with default values beside the preset given.
    EXPECT_EQ(
        job_log,
        (std::vector<std::string>{
            "Plugin: lib-vornuTestFilter:  vornuTestFilter",
            "[1/5] Reading plugin",
            "error: plugin source not found",
            "[2/5] Plugin read finished",
            "[3/5] Installing dependencies",
            "[4/5] Running plugin",
            R"({"pluginInputs":{"pass":true}})",
            "[5/5] Running plugin finished",
            "Plugin: lib-vornuTestTranscode:  vornuTestTranscode",
            "[1/5] Reading plugin",
            "[2/5] Plugin read finished",
            "[3/5] Installing dependencies",
            "[4/5] Running plugin",
            R"({"pluginInputs":{"process":true,"preset":"<io>-c copy","container":".mkv","answer":""}})",
            "[5/5] Running plugin finished",
        }));
    // Each plugin that runs appends "\nPre-processing - <id>\n" and its own text.
    EXPECT_EQ(settings.transcodeSettingsLog,
              "error: plugin source not found\n"
              "\nPre-processing - vornuTestFilter\nfilter passed"
              "\nPre-processing - vornuTestTranscode\ntranscode sees codec h264");

    // The loader the runner needs comes before the plugin's own packages.
    const std::string calls = test::read_file(paths.appRootDir / "runtime" / "calls.jsonl");
    // Each recorded pnpm call is one JSON line; the first call's second argument must be
    // import-fresh, before the plugin's own is-number.
    const Json first = Json::parse(calls.substr(0, calls.find('\n')));
    EXPECT_EQ(first["args"][1], "import-fresh@3.3.1");
    EXPECT_NE(calls.find("is-number@7.0.0"), std::string::npos);
}

// A stop request ends the runner call; the stack folds it like any failure.
TEST_F(ClassicPluginStack, StopRequestEndsTheStack) {
    int asked = 0;
    // The check counts how often it is asked and asks for a stop from the first time.
    context.cancelled = [&asked] {
        ++asked;
        return true;
    };
    const ItranscodeSettingResult settings = run({transcode("<io>-c copy"), transcode("-")});
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(settings.processFile);
    EXPECT_TRUE(settings.error);
    // The stop is reported as a plugin error, and the log holds only that line, not even the first
    // plugin's pre-processing text.
    EXPECT_EQ(settings.transcodeSettingsLog, "☒Plugin error! Plugin runner cancelled \n");
    EXPECT_EQ(logged_error(), "Plugin runner cancelled");
}

// Runners are started ahead of the calls that follow (the run after the
// details, the first plugin's details and run by the job); one that ends up
// unused is ended with nothing left, and the job's are taken by the first
// plugin.
TEST_F(ClassicPluginStack, RunnerStartedEarlyAndNotUsedLeavesNoProcess) {
    // This keeps processes started under the runners as descendants of the test, so the final wait
    // can see any that are left.
    test::become_subreaper();
    struct Case {
        const char* name;
        std::vector<Json> stack;
        bool process;
    };
    // The rows use both runners, leave the run runner unused because the plugin is not
    // pre-processing, leave it unused because details fail, or use neither because the stack is
    // empty.
    const Case cases[] = {
        {"run call follows", {transcode("<io>-c copy")}, true},
        {"not a pre-processing plugin: no run call", {entry("vornuTestPostProcessing")}, false},
        {"details fail: no run call", {entry("vornuTestMissing")}, false},
        {"empty stack: no details call", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both runners are started before settings_plugin; positive pids show each process really
        // started.
        ClassicRunnersAhead early = start_classic_runners_ahead(paths);
        const pid_t details_pid = early.details.pid();
        const pid_t run_pid = early.run.pid();
        ASSERT_GT(details_pid, 0);
        ASSERT_GT(run_pid, 0);
        // The context points at this loop-local value, which stays alive through the run call
        // below.
        context.runnersAhead = &early;
        EXPECT_EQ(run(c.stack).processFile, c.process);
        // In every row both handles end empty: the stack takes them whether or not it uses them.
        EXPECT_TRUE(early.details.empty() && early.run.empty())
            << "the stack takes the job's runners";
        // Each runner must exit within 30 seconds and leave no descendants, used or not.
        EXPECT_TRUE(test::wait_until_ended(details_pid, std::chrono::seconds(30)));
        EXPECT_TRUE(test::wait_until_ended(run_pid, std::chrono::seconds(30)));
        EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
    }
}

struct StackCase {
    const char* name;
    std::vector<Json> stack;
    const char* worker = "transcodecpu";
    const char* gpu_select = "-";
    bool allow_gpu_do_cpu = false;
    // Left unset, processPluginsSequentially is not written to the library at all.
    std::optional<bool> sequential;
    // Members of the settings (processFile, error, reason, preset, container,
    // lastPluginDetails, ffmpegMode, handbrakeMode) that must hold.
    Json expect;
    std::string log;
    // The job log's "Error <text>" line, when a failure ends the stack.
    std::optional<std::string> job_error;
    // Members of the kept plugin answer that must hold (null: must be absent).
    Json answer = Json::object();
};

// lastPluginDetails is serialized so it compares as a JSON object, e.g. kNoDetails or
// details_of("2/5").
Json summary(const ItranscodeSettingResult& s) {
    return {{"processFile", s.processFile},
            {"error", s.error},
            {"reason", s.reason},
            {"preset", s.preset},
            {"container", s.container},
            {"lastPluginDetails", serialize_last_plugin_details(s.lastPluginDetails)},
            {"ffmpegMode", s.ffmpegMode},
            {"handbrakeMode", s.handbrakeMode}};
}

// Each row gets a fresh fixture: a new temp tree, environment and job log.
class StackCases : public ClassicPluginStack, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackCases, Settings) {
    const StackCase& c = GetParam();
    context.workerType = c.worker;
    context.gpuSelect = c.gpu_select;
    context.allowGpuDoCpu = c.allow_gpu_do_cpu;
    if (c.sequential) library["processPluginsSequentially"] = *c.sequential;
    // The copy lets the test show later that the caller's record is unchanged.
    const Json file_before = file;

    const ItranscodeSettingResult settings = run(c.stack);

    const Json got = summary(settings);
    // Only the members a row names are compared; the rest may hold anything.
    for (const auto& [key, value] : c.expect.items())
        EXPECT_EQ(got[key], value) << key;
    EXPECT_EQ(settings.transcodeSettingsLog, c.log);
    // A failing plugin writes "Error <text>" with its message, e.g. "disk on fire", even when a
    // kept sequential answer still sets the result.
    EXPECT_EQ(logged_error(), c.job_error);
    // Every row must yield a raw plugin answer, even an empty stack or a failure.
    ASSERT_TRUE(settings.rawPluginResult);
    // In FfmpegModeTextKept the kept answer holds ffmpegMode "yes" as text and no container, while
    // the settings report ffmpegMode true and container .mp4. In CapitalFFmpegModeAdded,
    // ffmpegMode true is added beside the plugin's FFmpegMode 1.
    for (const auto& [key, value] : c.answer.items()) {
        if (value.is_null()) {
            EXPECT_FALSE(settings.rawPluginResult->contains(key)) << key;
        } else {
            EXPECT_EQ(settings.rawPluginResult->value(key, Json()), value) << key;
        }
    }
    // This holds even in UpdateDbSeenByLaterPluginsOnly, where vornuTestUpdateDb changes the
    // record the later plugin sees (codec hevc).
    EXPECT_EQ(file, file_before) << "the caller's file record is never changed";
}

const Json kNoDetails = Json::object();
// number is the kept plugin's position and the stack size, e.g. "2/5" for a transcoder second of
// five.
Json details_of(const char* number) {
    return {{"source", "Local"}, {"id", "vornuTestTranscode"}, {"number", number}};
}

// This is the text the transcode plugin adds for an h264 file; a row that repeats it ran that
// plugin twice.
const std::string kTranscodeLog =
    "\nPre-processing - vornuTestTranscode\ntranscode sees codec h264";

// An empty stack is an error with only the warning line. Post-processing plugins are skipped
// silently and leave the .mp4 default container. A stopping filter ends the stack before the
// transcoder. An nvenc preset on a CPU worker gives requireGPU, and on a GPU worker set to qsv it
// gives requireGPU:nvenc. A CPU preset on a GPU worker gives requireCPU unless allowGpuDoCpu is
// set, and capitals are not taken as any GPU family. With processPluginsSequentially false, the
// first unfitting answer is kept until a fitting one ends the stack, and it outlasts a later
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, StackCases,
    ::testing::Values(
        StackCase{.name = "EmptyList",
                  .stack = {},
                  .expect = {{"processFile", false},
                             {"error", true},
                             {"preset", ""},
                             {"container", ""},
                             {"lastPluginDetails", kNoDetails}},
                  .log = "\n☒No pre-processing plugins selected!  \n"},
        StackCase{.name = "AllSkipped",
                  .stack = {entry("vornuTestPostProcessing"), entry("vornuTestPostProcessing")},
                  .expect = {{"processFile", false}, {"error", false}, {"container", ".mp4"}},
                  .log = ""},
        StackCase{.name = "FilterStops",
                  .stack = {entry("vornuTestFilter", {{"pass", false}}), transcode("<io>-c copy")},
                  .expect = {{"processFile", false}, {"lastPluginDetails", kNoDetails}},
                  .log = "\nPre-processing - vornuTestFilter\nfilter stopped"},
        StackCase{.name = "FilterPasses",
                  .stack = {entry("vornuTestFilter", {{"pass", true}})},
                  .expect = {{"processFile", true}, {"lastPluginDetails", kNoDetails}},
                  .log = "\nPre-processing - vornuTestFilter\nfilter passed"},
        StackCase{
            .name = "TranscoderAtTwoOfFive",
            .stack = {entry("vornuTestPostProcessing"), transcode("<io>-c copy"),
                      entry("vornuTestFilter"), entry("vornuTestFilter"), entry("vornuTestFilter")},
            .expect = {{"processFile", true},
                       {"reason", ""},
                       {"preset", "<io>-c copy"},
                       {"container", ".mkv"},
                       {"ffmpegMode", true},
                       {"lastPluginDetails", details_of("2/5")}},
            .log = kTranscodeLog,
            .answer = {{"lastPluginDetails", details_of("2/5")}, {"ffmpegMode", true}}},
        StackCase{.name = "GpuPresetOnCpuWorker",
                  .stack = {transcode("<io>-c:v hevc_nvenc"), transcode("<io>-c copy")},
                  .expect = {{"processFile", false}, {"reason", "requireGPU"}},
                  .log = kTranscodeLog,
                  .answer = {{"processFile", false}, {"reason", "requireGPU"}}},
        StackCase{.name = "OtherFamilyOnGpuWorker",
                  .stack = {transcode("<io>-c:v hevc_nvenc")},
                  .worker = "transcodegpu",
                  .gpu_select = "qsv",
                  .expect = {{"processFile", false}, {"reason", "requireGPU:nvenc"}},
                  .log = kTranscodeLog},
        StackCase{.name = "AnyFamilyOnGpuWorker",
                  .stack = {transcode("<io>-c:v hevc_nvenc")},
                  .worker = "transcodegpu",
                  .gpu_select = "-",
                  .expect = {{"processFile", true}, {"reason", ""}},
                  .log = kTranscodeLog},
        StackCase{.name = "CpuPresetOnGpuWorker",
                  .stack = {transcode("<io>-c:v libx265")},
                  .worker = "transcodegpu",
                  .gpu_select = "nvenc",
                  .expect = {{"processFile", false}, {"reason", "requireCPU"}},
                  .log = kTranscodeLog},
        StackCase{.name = "CpuPresetOnGpuWorkerAllowed",
                  .stack = {transcode("<io>-c:v libx265")},
                  .worker = "transcodegpu",
                  .gpu_select = "nvenc",
                  .allow_gpu_do_cpu = true,
                  .expect = {{"processFile", true}, {"reason", ""}},
                  .log = kTranscodeLog},
        StackCase{.name = "CapitalsAreNoFamily",
                  .stack = {transcode("<io>-c:v HEVC_NVENC")},
                  .worker = "transcodegpu",
                  .gpu_select = "-",
                  .expect = {{"processFile", false}, {"reason", "requireCPU"}},
                  .log = kTranscodeLog},
        StackCase{.name = "SequentialKeepsFirstUnfitting",
                  .stack = {transcode("<io>-c:v hevc_nvenc"),
                            entry("vornuTestTranscode", {{"process", false}})},
                  .sequential = false,
                  .expect = {{"processFile", false},
                             {"reason", "requireGPU"},
                             {"preset", "<io>-c:v hevc_nvenc"},
                             {"lastPluginDetails", details_of("1/2")}},
                  .log = kTranscodeLog + kTranscodeLog},
        StackCase{.name = "SequentialEndsAtFirstFitting",
                  .stack = {transcode("<io>-c:v hevc_nvenc"), transcode("<io>-c:v libx265"),
                            entry("vornuTestFailing")},
                  .sequential = false,
                  .expect = {{"processFile", true},
                             {"reason", ""},
                             {"preset", "<io>-c:v libx265"},
                             {"lastPluginDetails", details_of("2/3")}},
                  .log = kTranscodeLog + kTranscodeLog},
        StackCase{.name = "SequentialKeptCopySurvivesAFailure",
                  .stack = {transcode("<io>-c:v hevc_nvenc"), entry("vornuTestFailing")},
                  .sequential = false,
                  .expect = {{"processFile", false},
                             {"error", false},
                             {"reason", "requireGPU"},
                             {"preset", "<io>-c:v hevc_nvenc"}},
                  .log = kTranscodeLog +
                         "\nPre-processing - vornuTestFailing☒Plugin error! disk on fire \n",
                  .job_error = "disk on fire"},
        StackCase{
            .name = "FailingPlugin",
            .stack = {entry("vornuTestFailing")},
            .expect = {{"processFile", false}, {"error", true}, {"preset", ""}, {"container", ""}},
            .log = "\nPre-processing - vornuTestFailing☒Plugin error! disk on fire \n",
            .job_error = "disk on fire"},
        StackCase{
            .name = "NoProcessFile",
            .stack = {entry("vornuTestNoProcessFile")},
            .expect = {{"processFile", false}, {"error", true}, {"preset", ""}, {"container", ""}},
            .log = "\nPre-processing - vornuTestNoProcessFile\nno verdict☒Plugin error! "
                   "No processFile value returned from plugin! \n",
            .job_error = "No processFile value returned from plugin!",
            .answer = {{"processFile", false}, {"container", ""}, {"error", true}}},
        StackCase{.name = "CapitalFFmpegModeAdded",
                  .stack = {answering(
                      {{"processFile", true}, {"preset", "<io>-c copy"}, {"FFmpegMode", 1}})},
                  .expect = {{"ffmpegMode", true}, {"handbrakeMode", false}},
                  .log = "\nPre-processing - vornuTestTranscode\ntranscode sees codec h264",
                  .answer = {{"FFmpegMode", 1}, {"ffmpegMode", true}}},
        StackCase{.name = "FfmpegModeTextKept",
                  .stack = {answering(
                      {{"processFile", true}, {"preset", "<io>-c copy"}, {"ffmpegMode", "yes"}})},
                  .expect = {{"ffmpegMode", true}, {"container", ".mp4"}},
                  .log = "\nPre-processing - vornuTestTranscode\ntranscode sees codec h264",
                  .answer = {{"ffmpegMode", "yes"}, {"container", nullptr}}},
        StackCase{.name = "ErrorAnswerGetsContainer",
                  .stack = {answering({{"processFile", false}, {"error", true}})},
                  .expect = {{"processFile", false}, {"error", true}, {"container", ".mp4"}},
                  .log = "\nPre-processing - vornuTestTranscode\ntranscode sees codec h264 "
                         "\n☒Plugin error!",
                  .answer = {{"container", ".mp4"}, {"error", true}}},
        StackCase{.name = "UpdateDbSeenByLaterPluginsOnly",
                  .stack = {entry("vornuTestTranscode", {{"process", false}}),
                            entry("vornuTestUpdateDb"), transcode("<io>-c copy")},
                  .expect = {{"processFile", true}, {"lastPluginDetails", details_of("3/3")}},
                  .log = kTranscodeLog + "\nPre-processing - vornuTestUpdateDb\nrecord updated" +
                         "\nPre-processing - vornuTestTranscode\ntranscode sees codec hevc"}),
    [](const ::testing::TestParamInfo<StackCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vornu
