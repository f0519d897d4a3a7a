// From a transcode decision to the tool run: preset split, arguments, custom
// runs, output paths and the safety check.
#include "node/workers/classic/transcode_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_file_name.h"
#include "core/process/child_process.h"
#include "node/workers/classic/transcode_settings.h"
#include "node/workers/records/scan_individual_file_command.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

using Args = std::vector<std::string>;

// Each row gives a preset and the halves it splits into. The first '<io>' separates even after a
// comma; otherwise a comma separates. The output half keeps any later separators verbatim, as
// '-b<io>-c,d' shows.
TEST(SplitFfmpegPreset, SeparatorRules) {
    struct Case {
        const char* preset;
        const char* input;
        const char* output;
    };
    const std::vector<Case> cases = {
        {"-hwaccel auto<io>-c:v libx265", "-hwaccel auto", "-c:v libx265"},
        {"-map 0,1<io>-c copy", "-map 0,1", "-c copy"},  // "<io>" wins over an earlier comma
        {",-c copy", "", "-c copy"},
        {"-a<io>-b<io>-c,d", "-a", "-b<io>-c,d"},
        {"<io>", "", ""},
    };
    for (const Case& c : cases) {
        auto parts = split_ffmpeg_preset(c.preset);
        ASSERT_TRUE(parts.ok()) << c.preset;
        EXPECT_EQ(parts->input, c.input) << c.preset;
        EXPECT_EQ(parts->output, c.output) << c.preset;
    }
    // A preset with neither separator is refused. BuildTranscodeCommand's 'ffmpeg without
    // separator' row expects this same message.
    auto none = split_ffmpeg_preset("-c:v libx264 -crf 20");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(),
              "FFmpeg transcode preset must contain ',' or '<io>' to separate input and output "
              "args");
}

TEST(ReplaceAllText, BothSlashFormsAndBlankSearch) {
    struct Case {
        const char* text;
        const char* searched;
        const char* replacement;
        const char* expected;
    };
    // Blank or all-space search text leaves the text alone. A backslash search also matches its
    // forward-slash spelling, but not the reverse. Matches are taken left to right without
    // overlap, so 'aaa' with 'aa'→'b' gives 'ba'.
    const std::vector<Case> cases = {
        {"a b", "   ", "X", "a b"},
        {"a b", "", "X", "a b"},
        {"C:\\media\\a.mkv|C:/media/a.mkv", "C:\\media\\a.mkv", "/n/a.mkv", "/n/a.mkv|/n/a.mkv"},
        {"C:\\media\\a.mkv", "C:/media/a.mkv", "/n", "C:\\media\\a.mkv"},  // only \ to /
        {"aaa", "aa", "b", "ba"},
        {"a", "a", "aa", "aa"},  // an inserted replacement is not searched again
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_all_text(c.text, c.searched, c.replacement), c.expected) << c.text;
    // Every argument gets the replacement, including a match inside a longer one such as 'x.log'.
    EXPECT_EQ(replace_text_in_each({"x", "-o", "x.log"}, "x", "y"), (Args{"y", "-o", "y.log"}));
}

// The container is fixed at '.mkv'; the safety-check message below shows it after 'in'.
TranscodeDecision decided(const std::string& tool, const std::string& preset) {
    TranscodeDecision decision;
    decision.cliToUse = tool;
    decision.preset = preset;
    decision.container = ".mkv";
    return decision;
}

// Both tool paths are set, so each row's cli_path shows which one the tool name picked.
TEST(BuildTranscodeCommand, ToolRuns) {
    NodeConfig config;
    config.ffmpegPath = "/opt/ffmpeg";
    config.handbrakePath = "/opt/HandBrakeCLI";
    struct Case {
        const char* name;
        TranscodeDecision decision;
        const char* input;
        std::string error;  // empty: the run below
        std::string cli_path;
        Args args;
        std::string cli_type;
        std::string preset;
    };
    // The custom run is expected to be used as given, apart from its output path. The preset
    // 'ignored' never reaches the run, whose preset is the custom arguments joined by spaces.
    TranscodeDecision custom = decided("av1an", "ignored");
    custom.custom =
        TranscodeCustomRun{"/opt/av1an",
                           {"-i", "in", "-o", "C:\\out\\a.mkv", "--log=C:/out/a.mkv.log"},
                           "C:\\out\\a.mkv"};
    // For ffmpeg, the input half of the preset comes before '-i input', and the output half comes
    // before the output path. HandBrakeCLI gets '-i input -o output' first, then the preset split
    // on blanks. Input that is empty or only whitespace is refused. Tool names match
    // case-sensitively, and av1an runs only through a custom run.
    const std::vector<Case> cases = {
        {"ffmpeg, input options before -i",
         decided("ffmpeg", "-hwaccel auto<io>-c:v libx265 -crf 22"),
         "/in/a.mkv",
         "",
         "/opt/ffmpeg",
         {"-hwaccel", "auto", "-i", "/in/a.mkv", "-c:v", "libx265", "-crf", "22", "/out/a.mkv"},
         "ffmpeg",
         "-hwaccel auto<io>-c:v libx265 -crf 22"},
        {"ffmpeg, comma first",
         decided("ffmpeg", ",-c copy"),
         "/in/a.mkv",
         "",
         "/opt/ffmpeg",
         {"-i", "/in/a.mkv", "-c", "copy", "/out/a.mkv"},
         "ffmpeg",
         ",-c copy"},
        {"ffmpeg, paths with blanks stay one argument",
         decided("ffmpeg", "<io>-c copy"),
         "/in/my film.mkv",
         "",
         "/opt/ffmpeg",
         {"-i", "/in/my film.mkv", "-c", "copy", "/out/a.mkv"},
         "ffmpeg",
         "<io>-c copy"},
        {"ffmpeg without separator", decided("ffmpeg", "-c copy"), "/in/a.mkv",
         "FFmpeg transcode preset must contain ',' or '<io>' to separate input and output args"},
        {"handbrake",
         decided("handbrake", "-e x265 -q 22"),
         "/in/a.mkv",
         "",
         "/opt/HandBrakeCLI",
         {"-i", "/in/a.mkv", "-o", "/out/a.mkv", "-e", "x265", "-q", "22"},
         "handbrake",
         "-e x265 -q 22"},
        {"blank input, ffmpeg", decided("ffmpeg", "<io>-c copy"), " \t",
         "Transcode task is missing source file path"},
        {"blank input, handbrake", decided("handbrake", ""), "",
         "Transcode task is missing source file path"},
        {"av1an without custom run", decided("av1an", "x"), "/in/a.mkv",
         "Unsupported transcode CLI mode: av1an"},
        {"case matters", decided("FFmpeg", "<io>-c copy"), "/in/a.mkv",
         "Unsupported transcode CLI mode: FFmpeg"},
        {"custom run, output path replaced in both slash forms",
         custom,
         "",
         "",
         "/opt/av1an",
         {"-i", "in", "-o", "/out/a.mkv", "--log=/out/a.mkv.log"},
         "av1an",
         "-i in -o C:\\out\\a.mkv --log=C:/out/a.mkv.log"},
    };
    // Every row gets the same output path '/out/a.mkv' and config, so only the decision and input
    // vary.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run =
            build_transcode_command(c.decision, c.input, "/out/a.mkv", config, RuntimePaths{});
        if (!c.error.empty()) {
            ASSERT_FALSE(run.ok());
            EXPECT_EQ(run.error(), c.error);
            continue;
        }
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->cliPath, c.cli_path);
        EXPECT_EQ(run->args, c.args);
        EXPECT_EQ(run->cliType, c.cli_type);
        EXPECT_EQ(run->preset, c.preset);
        // The run's output path is always the one passed in, even for the custom run, which named
        // 'C:\out\a.mkv' itself.
        EXPECT_EQ(run->outputPath, std::optional<std::string>("/out/a.mkv"));
    }
}

TEST(RunSafetyCheck, SameArgumentsTwiceFail) {
    TranscodeDecision first = decided("ffmpeg", "<io>-c:v libx265");
    TranscodeDecision again = first;
    // With no previous decision, the first cycle always passes.
    EXPECT_TRUE(run_safety_check(std::nullopt, first).ok());

    // An identical copy fails. When no plugin details are set, the plugin line reads 'Plugin
    // undefined undefined'.
    const Status loop = run_safety_check(first, again);
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error(),
              "The new transcode arguments were the exact same as the last ones meaning\n"
              "the file/worker would most likely be stuck in an infinite transcode loop if not "
              "stopped.\r\n \r\nLast arguments: <io>-c:v libx265 in  .mkv \r\nNew arguments: "
              "<io>-c:v libx265 in .mkv \r\nPlugin undefined undefined \r\n\nCheck your plugin "
              "stack or transcode settings to make sure that you have conditions to prevent an "
              "infinite transcode loop \r\n");

    // The message shows the details' first two fields, source and id. A missing source prints as
    // 'undefined'.
    again.lastPluginDetails = {"Local", "vornuTestTranscode", "1/1"};
    EXPECT_EQ(describe_last_plugin(again), "Plugin Local vornuTestTranscode");
    again.lastPluginDetails.source.reset();
    EXPECT_EQ(describe_last_plugin(again), "Plugin undefined vornuTestTranscode");

    // The comparison is exact: another container, a trailing space in the preset, or a custom run
    // on either side lets the cycle through.
    TranscodeDecision other_container = first;
    other_container.container = ".mp4";
    EXPECT_TRUE(run_safety_check(first, other_container).ok());
    TranscodeDecision other_preset = first;
    other_preset.preset += " ";
    EXPECT_TRUE(run_safety_check(first, other_preset).ok());
    TranscodeDecision custom = first;
    custom.custom = TranscodeCustomRun{"/opt/tool", {"a"}, "/out"};
    EXPECT_TRUE(run_safety_check(first, custom).ok());
    EXPECT_TRUE(run_safety_check(custom, first).ok());
}

TEST(ResolveOutputPaths, CustomOutputInEitherViewAndDecidedContainer) {
    test::EnvGuard env;
    env.unset("vornuConfig");
    NodeConfig config;
    config.nodeType = "mapped";
    // On a mapped node, '/srv' on the server maps to '/mnt' on the node.
    config.pathTranslators = test::translators({{"/srv", "/mnt"}});
    const Json library = {{"_id", "lib1"}};

    TranscodeDecision custom = decided("av1an", "");
    custom.custom = TranscodeCustomRun{"/opt/av1an", {"a"}, "/srv/out/a.mkv"};
    // A custom output path given in the server view is translated to the node view. The same path
    // given in the node view, below, is translated back, so both yield the same pair.
    OutputPaths server_view = resolve_output_paths(custom, "/ignored.mkv", config, library);
    EXPECT_EQ(server_view.serverPath, "/srv/out/a.mkv");
    EXPECT_EQ(server_view.nodePath, "/mnt/out/a.mkv");

    custom.custom->outputPath = "/mnt/out/a.mkv";
    OutputPaths node_view = resolve_output_paths(custom, "/ignored.mkv", config, library);
    EXPECT_EQ(node_view.serverPath, "/srv/out/a.mkv");
    EXPECT_EQ(node_view.nodePath, "/mnt/out/a.mkv");

    // Without a custom run, the cache file's extension is replaced by the decision's container,
    // '.mkv' becoming '.mp4', and the result is shown in both views.
    TranscodeDecision mp4 = decided("ffmpeg", "");
    mp4.container = ".mp4";
    OutputPaths cache =
        resolve_output_paths(mp4, "/srv/cache/a-VornuCacheFile-AbC1234.mkv", config, library);
    EXPECT_EQ(cache.serverPath, "/srv/cache/a-VornuCacheFile-AbC1234.mp4");
    EXPECT_EQ(cache.nodePath, "/mnt/cache/a-VornuCacheFile-AbC1234.mp4");
}

// A real decision end to end: a scanned H.264 clip in a library that wants
// HEVC becomes an ffmpeg run whose output ffprobe reads as HEVC in Matroska;
// the same decision in the next cycle is caught by the safety check.
TEST(TranscodeDecisionEndToEnd, BasicVideoSettingsTranscodeThenRepeatIsStopped) {
    test::EnvGuard env;
    env.set("vornuConfig", "{}");
    env.unset("runTests");
    test::TempDir dir;
    test::LogCapture log;
    const std::string source = (dir.path() / "media" / "clip.mp4").string();
    std::filesystem::create_directories(dir.path() / "media");
    std::filesystem::copy_file(
        test::test_clip({.size = test::ClipSize::P480, .seconds = 1, .container = "mp4"}), source);

    NodeConfig config;
    config.nodeType = "mapped";
    config.ffmpegPath = "/usr/bin/ffmpeg";
    // HEVC is excluded from processing, so the H.264 clip is the kind the decision must process,
    // with the ffmpeg preset and '.mkv' container.
    const Json library = Json::parse(R"({
        "_id": "lib1",
        "decisionMaker": {"settingsVideo": true,
                          "video_codec_names_exclude": [{"codec": "hevc", "checked": true}]},
        "ffmpeg": true,
        "preset": "<io>-c:v libx265 -preset ultrafast -crf 35 -c:a copy",
        "container": ".mkv"
    })");
    auto scanned =
        scan_individual_file_command(config, RuntimePaths{}, log.logger(), {{"file", source}},
                                     IscanTypes{}, library, Json(), false);
    ASSERT_TRUE(scanned.ok()) << scanned.error();

    // The context keeps pointers to 'scanned' and 'library', which must outlive both
    // determine_transcode_settings calls, the second at the end of the test.
    TranscodeDecisionContext context;
    context.workerType = "transcodecpu";
    context.gpuSelect = "-";
    context.fileRecord = &*scanned;
    context.librarySettings = &library;
    const TranscodeDecision decision =
        determine_transcode_settings(config, RuntimePaths{}, context);
    ASSERT_TRUE(decision.processFile) << decision.transcodeSettingsLog;
    EXPECT_EQ(decision.cliToUse, "ffmpeg");

    // The cache name keeps the source's '.mp4'. resolve_output_paths must turn it into '.mkv',
    // which the next assertion checks on the last four characters.
    const std::string cache_file =
        make_cache_file_name(source, (dir.path() / "cache").string(), container_from_path(source));
    std::filesystem::create_directories(dir.path() / "cache");
    const OutputPaths output = resolve_output_paths(decision, cache_file, config, library);
    ASSERT_EQ(output.nodePath.substr(output.nodePath.size() - 4), ".mkv");
    auto command =
        build_transcode_command(decision, source, output.nodePath, config, RuntimePaths{});
    ASSERT_TRUE(command.ok()) << command.error();

    // ok() on the run means the command was started and waited for; 'success' reports how the tool
    // itself ended, with its output shown on failure.
    const WorkerStateHandle state =
        share_worker_state(new_worker_runtime_state("w1", "transcodecpu", "", false, false));
    auto run = run_cli_command(*command, state, [](const std::string&) {});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->success) << run->output;

    // ffprobe prints each stream's codec name and the container's format name as JSON, reading
    // what ffmpeg actually wrote.
    auto probe = run_captured(
        {.program = "ffprobe",
         .args = {"-v", "error", "-show_entries", "stream=codec_name:format=format_name", "-of",
                  "json", output.nodePath}});
    // On failure, either ffprobe's stderr or the launch error is shown, whichever exists.
    ASSERT_TRUE(probe.ok() && probe->status.success()) << (probe ? probe->err : probe.error());
    const Json probed = Json::parse(probe->out);
    EXPECT_EQ(probed["streams"][0]["codec_name"], "hevc");
    // ffprobe may list several format names for the file, so a substring search is used.
    EXPECT_NE(probed["format"]["format_name"].get<std::string>().find("matroska"),
              std::string::npos);

    // Cycle 2 decides the same again: the safety check stops the loop.
    const TranscodeDecision again = determine_transcode_settings(config, RuntimePaths{}, context);
    // The same file record and library give the same decision again, so the safety check must stop
    // the second cycle.
    const Status check = run_safety_check(decision, again);
    ASSERT_FALSE(check.ok());
    EXPECT_NE(check.error().find("Last arguments: <io>-c:v libx265 -preset ultrafast -crf 35 "
                                 "-c:a copy in  .mkv \r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vornu
