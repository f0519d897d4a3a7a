// The transcode decision: which source decides, the tool, the custom run and
// the JSON form the server shows.
#include "node/workers/classic/transcode_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

struct Decided {
    TranscodeDecision decision;
    std::vector<std::string> job_log;
};

Decided decide(const Json& library, const Json& file) {
    Decided out;
    TranscodeDecisionContext context;
    context.workerType = "transcodecpu";
    context.gpuSelect = "-";
    context.fileRecord = &file;
    context.librarySettings = &library;
    // Each line the decision code hands to the job-log callback is appended to out.job_log by
    // reference, so the returned struct holds them in the order they were written.
    context.jobLog = [&](const std::string& line) { out.job_log.push_back(line); };
    // A default NodeConfig and RuntimePaths are enough here: only the library's decisionMaker and
    // the file record take part in these cases.
    out.decision = determine_transcode_settings(NodeConfig{}, RuntimePaths{}, context);
    return out;
}

// The file is a video of size 10 whose only stream is hevc, so the basic video and audio branches
// both report it as not in the required codec.
TEST(DetermineTranscodeSettings, FlagsTestedInOrder) {
    const Json file = {{"fileMedium", "video"},
                       {"file_size", 10},
                       {"ffProbeData", {{"streams", {{{"codec_name", "hevc"}}}}}}};
    struct Case {
        const char* name;
        Json maker;
        std::string line;
        bool process;
        bool error;
        std::string log;
    };
    // The cases fix the order of the checks: settingsPlugin before settingsVideo, and
    // settingsVideo before settingsAudio. Only a JSON boolean true selects a branch, so the text
    // "true" and the integer 1 fall through as if they were absent.
    const std::vector<Case> cases = {
        // An empty stack needs no plugin runner: the plugin branch is seen by its message.
        {"plugin wins over video",
         {{"settingsPlugin", true}, {"settingsVideo", true}},
         "Plugin stack selected",
         false,
         true,
         "\n☒No pre-processing plugins selected!  \n"},
        {"video",
         {{"settingsVideo", true}, {"settingsAudio", true}},
         "Basic video settings selected",
         true,
         false,
         "☒File video not in required codec  \nFile in video size range \n"
         "File in video height range \nFile in video width range  \n"},
        {"video given as a text counts as false",
         {{"settingsVideo", "true"}, {"settingsAudio", true}},
         "Basic audio settings selected",
         true,
         false,
         "☒File audio not in required codec  \nFile in audio size range  \n"},
        {"none",
         {{"settingsPlugin", 1}},
         "No library transcode settings selected",
         false,
         true,
         "☒No library transcode settings selected.  \n"},
        {"no decisionMaker", nullptr, "No library transcode settings selected", false, true,
         "☒No library transcode settings selected.  \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json library = {{"pluginIDs", Json::array()}, {"container", ".mkv"}};
        // A null maker stands for a library without any decisionMaker key, which must end like a
        // maker with no flag set.
        if (!c.maker.is_null()) library["decisionMaker"] = c.maker;
        const Decided got = decide(library, file);
        // Every case writes exactly one job-log line, naming the branch that was chosen.
        EXPECT_EQ(got.job_log, std::vector<std::string>{c.line});
        EXPECT_EQ(got.decision.processFile, c.process);
        EXPECT_EQ(got.decision.error, c.error);
        EXPECT_EQ(got.decision.transcodeSettingsLog, c.log);
        // reason is "notRequired" in each case, whether or not the decision is an error.
        EXPECT_EQ(got.decision.reason, "notRequired");
    }

    // Without a job-log writer nothing is written and nothing breaks.
    TranscodeDecisionContext silent;
    // A default context has no file, no library and no jobLog callback, and the call must still
    // return, with error set.
    EXPECT_TRUE(determine_transcode_settings(NodeConfig{}, RuntimePaths{}, silent).error);
}

// ffmpegMode wins over handbrakeMode. Without either, the cases expect cliToUse to be matched
// against tool names regardless of case, with ffmpeg tried before handbrake
// ("/opt/FFMPEG-handbrake" gives ffmpeg). Any other name comes back as given, and an empty name
// stays empty.
TEST(ChooseTranscodeTool, ModesThenNamesThenAsGiven) {
    struct Case {
        bool ffmpeg;
        bool handbrake;
        const char* cli;
        const char* tool;
    };
    const std::vector<Case> cases = {
        {true, true, "", "ffmpeg"},
        {false, true, "ffmpeg", "handbrake"},
        {false, false, "HandBrakeCLI", "handbrake"},
        {false, false, "/opt/FFMPEG-handbrake", "ffmpeg"},
        {false, false, "EditReady", "editready"},
        {false, false, "Av1an.exe", "av1an"},
        {false, false, "MyTool", "MyTool"},
        {false, false, "", ""},
    };
    for (const Case& c : cases) {
        ItranscodeSettingResult settings;
        settings.ffmpegMode = c.ffmpeg;
        settings.handbrakeMode = c.handbrake;
        settings.cliToUse = c.cli;
        EXPECT_EQ(choose_transcode_tool(settings), c.tool) << c.cli;
    }
}

// Text args are split at their spaces, while a list is kept element by element, so "my file.mkv"
// stays one argument. Empty text, an empty list or any other JSON give no custom run, but cliToUse
// still passes through.
TEST(SettingsToDecision, CustomRunFromTextOrList) {
    struct Case {
        const char* name;
        ItranscodeSettingCustomArgs args;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"text", std::string("-i in.mkv -c copy out.mkv"),
         std::vector<std::string>{"-i", "in.mkv", "-c", "copy", "out.mkv"}},
        {"list", std::vector<std::string>{"-i", "my file.mkv"},
         std::vector<std::string>{"-i", "my file.mkv"}},
        {"empty text", std::string(), std::nullopt},
        {"empty list", std::vector<std::string>{}, std::nullopt},
        {"other JSON", Json{{"a", 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItranscodeSettingResult settings;
        settings.cliToUse = "av1an";
        // The brace list fills args, cliPath and outputPath, in that order.
        settings.custom = {c.args, "/usr/bin/av1an", "/out/a.mkv"};
        const TranscodeDecision decision = settings_to_decision(settings);
        EXPECT_EQ(decision.cliToUse, "av1an");
        ASSERT_EQ(decision.custom.has_value(), c.expected.has_value());
        if (!decision.custom) continue;
        EXPECT_EQ(decision.custom->args, *c.expected);
        EXPECT_EQ(decision.custom->cliPath, "/usr/bin/av1an");
        EXPECT_EQ(decision.custom->outputPath, "/out/a.mkv");
    }
}

// dump() compares the text, so key order is part of what is checked. With ffmpegMode set, cliToUse
// sits after container and ffmpegMode comes last.
TEST(SettingsToDecision, SettingsJsonByteForByte) {
    ItranscodeSettingResult basic;
    basic.processFile = true;
    basic.preset = "p";
    basic.container = ".mkv";
    basic.transcodeSettingsLog = "log";
    basic.ffmpegMode = true;
    EXPECT_EQ(settings_to_decision(basic).settingsJson.dump(),
              R"({"processFile":true,"preset":"p","container":".mkv","cliToUse":"ffmpeg",)"
              R"("error":false,"reason":"","lastPluginDetails":{},)"
              R"("custom":{"args":[],"cliPath":"","outputPath":""},)"
              R"("handbrakeMode":false,"ffmpegMode":true})");

    // With both modes off there is no tool, so cliToUse is dropped and the last key, ffmpegMode,
    // takes its place after container, matching the removal rule described below for plugins.
    basic.ffmpegMode = false;
    EXPECT_EQ(settings_to_decision(basic).settingsJson.dump(),
              R"({"processFile":true,"preset":"p","container":".mkv","ffmpegMode":false,)"
              R"("error":false,"reason":"","lastPluginDetails":{},)"
              R"("custom":{"args":[],"cliPath":"","outputPath":""},"handbrakeMode":false})");

    // A plugin's answer: its own keys kept, the flags and the tool added at
    // the end, each removed log key replaced by the then last key.
    ItranscodeSettingResult plugin;
    plugin.processFile = true;
    plugin.ffmpegMode = true;
    plugin.handbrakeMode = true;
    // The plugin's raw keys are processFile, transcodeSettingsLog, preset, workerLog and zz.
    plugin.rawPluginResult = Json::parse(
        R"({"processFile":true,"transcodeSettingsLog":"t","preset":"p","workerLog":"w","zz":1})");
    const TranscodeDecision decision = settings_to_decision(plugin);
    // The expected order follows if handbrakeMode, ffmpegMode and cliToUse are appended in that
    // order. Removing transcodeSettingsLog then moves cliToUse into second place, and removing
    // workerLog moves ffmpegMode into fourth, leaving handbrakeMode last.
    EXPECT_EQ(decision.settingsJson.dump(),
              R"({"processFile":true,"cliToUse":"ffmpeg","preset":"p","ffmpegMode":true,"zz":1,)"
              R"("handbrakeMode":true})");
    EXPECT_EQ(decision.cliToUse, "ffmpeg");
    // The tool comes from the flags, not from the raw JSON, and reason stays "notRequired".
    EXPECT_EQ(decision.reason, "notRequired");
}

}  // namespace
}  // namespace vornu
