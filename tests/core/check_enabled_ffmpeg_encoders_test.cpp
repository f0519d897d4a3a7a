/*
 * Tests the encoder check. It runs ffmpeg -version and -encoders, then runs the plugins'
 * hardwareUtils test script through the plugin runner. Finally it logs one table line saying which
 * candidate encoders ffmpeg lists and which the test reports working. The fixture points
 * pluginsDir at a temporary folder and writes an executable shell script as ffmpeg, with a fixed
 * banner and encoder list. It records each pause the check asks for instead of sleeping. In every
 * case here, run() returns true exactly when the check ended with an ERROR line.
 */
#include "core/check_enabled_ffmpeg_encoders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Path under the plugins folder where the check looks for the test script; when it is absent the
// check waits and then reports an error.
const std::string kTestScript = "FlowPlugins/FlowHelpers/1.0.0/hardwareUtils.test.js";

// A stand-in ffmpeg: a fixed banner for -version and a fixed encoder list.
const std::string kFakeFfmpeg = R"(#!/bin/sh
case "$1" in
  -version) printf 'ffmpeg version 6.1 Copyright (c) 2000-2023 the FFmpeg developers\nbuilt with gcc\n' ;;
  -encoders) printf ' V....D libx264   H.264\n V....D libx265   HEVC\n V....D h264_vaapi   VAAPI\n' ;;
esac
)";

class EncoderCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("pluginsDir", (dir.path() / "plugins").string());
        env.unset("debugPrettyEncoderTable");
        paths.appRootDir = VORNU_APP_DIR;
        paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        // write_file returns the written path; owner_all adds the execute bit the shell script
        // needs to run as ffmpeg.
        ffmpeg = dir.write_file("ffmpeg", kFakeFfmpeg).string();
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }
    void write_test_script(const std::string& body) {
        dir.write_file("plugins/" + kTestScript, body);
    }
    bool run() {
        // The pause callback only records durations, so waiting costs no real time and the number
        // and length of waits can be checked.
        return run_encoder_check(
            paths, ffmpeg, capture.logger(),
            [this](std::chrono::milliseconds pause) { pauses.push_back(pause); });
    }
    test::TempDir dir;
    test::EnvGuard env;
    test::LogCapture capture;
    RuntimePaths paths;
    std::string ffmpeg;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(EncoderCheckTest, TableFromTheEncoderListAndTheRunnersTest) {
    // Reports a device ffmpeg does not list, and something that is no encoder.
    write_test_script(R"(
module.exports = async ({ targetCodec, ffmpegPath }) => ({
  enabledDevices: targetCodec === 'h264'
    ? [{ encoder: 'h264_rkmpp' }, { encoder: 'nonsense' }, { name: 'x' }] : [],
  ffmpegPath,
});
)");
    EXPECT_FALSE(run());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "INFO Running encoder tests");
    // The logged version keeps the spaces around 6.1 from the banner's first line.
    EXPECT_EQ(lines[1], "INFO FFmpeg version:  6.1 ");
    std::string table = "INFO encoder-enabled-working";
    // Rows follow ENCODER_CANDIDATES in order, comma-joined after the header. Enabled means the
    // fixed -encoders output names the encoder. Reported names outside the candidates, such as
    // 'nonsense', never get a row.
    for (std::string_view name : ENCODER_CANDIDATES) {
        const bool enabled = name == "libx264" || name == "libx265" || name == "h264_vaapi";
        const bool working = name == "libx264" || name == "libx265" || name == "h264_rkmpp";
        table += "," + encoder_row_text({std::string(name), enabled, working});
    }
    EXPECT_EQ(lines[2], table);
    // With the script present from the start, no pause is requested.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(EncoderCheckTest, HardwareTestRequestIsCompactInItsMemberOrder) {
    // A stand-in runner that hands back the request bytes it was given.
    dir.write_file("app/srcug/vask/plugin-runner/run-plugin.js",
                   "let s = '';\n"
                   "process.stdin.on('data', (d) => { s += d; });\n"
                   "process.stdin.on('end', () => console.log(JSON.stringify({ ok: true, "
                   "value: s })));\n");
    paths.appRootDir = dir.path() / "app";
    // The spec carries a 600000 ms (ten minute) limit, a fixed label and no extra environment.
    const BridgeRunnerSpec spec = encoder_test_runner_spec(paths, capture.logger());
    EXPECT_EQ(spec.timeout, std::chrono::milliseconds(600000));
    EXPECT_EQ(spec.label, "Plugin runner");
    EXPECT_FALSE(spec.reply_error);
    EXPECT_TRUE(spec.extra_env.empty());

    EncoderTestRequest request;
    request.pluginsRoot = "/data/plugins";
    request.targetCodec = "hevc";
    request.ffmpegPath = "/usr/bin/ffmpeg";
    auto echoed = call_encoder_test_runner(spec, request);
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    // The runner echoes the request text it read, so this is the exact wire form. It is compact
    // JSON in a fixed member order. mode, hardwareEncoding and hardwareType come from the request
    // itself, since the test sets only the other three.
    EXPECT_EQ(*echoed, R"({"mode":"plugin.runHardwareUtilsTest","pluginsRoot":"/data/plugins",)"
                       R"("targetCodec":"hevc","hardwareEncoding":true,"hardwareType":"auto",)"
                       R"("ffmpegPath":"/usr/bin/ffmpeg"})");
}

TEST_F(EncoderCheckTest, MissingTestScriptIsWaitedForThenReported) {
    EXPECT_TRUE(run());
    // Exactly 21 one-second pauses are asked for, and the single error line is the only output.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(21, std::chrono::seconds(1)));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ERROR Error checking enabled FFmpeg encoders: "
                                       "hardwareUtils.test.js not found in plugins directory"});
}

TEST_F(EncoderCheckTest, FailuresOfFfmpegAndOfTheRunner) {
    write_test_script("module.exports = async () => { throw new Error('no devices here'); };\n");
    // A path with no file behind it fails the -version run, and the error names the full command
    // and the system message.
    ffmpeg = (dir.path() / "missing-ffmpeg").string();
    EXPECT_TRUE(run());
    EXPECT_EQ(capture.lines().back(),
              "ERROR Error checking enabled FFmpeg encoders: Unable to run " + ffmpeg +
                  " -version: No such file or directory");

    // With a working ffmpeg, the script's thrown message becomes the logged error text as is.
    ffmpeg = (dir.path() / "ffmpeg").string();
    EXPECT_TRUE(run());
    EXPECT_EQ(capture.lines().back(),
              "ERROR Error checking enabled FFmpeg encoders: no devices here");
}

TEST_F(EncoderCheckTest, AListingThatNeverEndsIsKilledAndIsAnError) {
    const std::string hanging =
        dir.write_file("hanging-ffmpeg", "#!/bin/sh\nprintf ' V....D libx264'\nexec sleep 30\n")
            .string();
    fs::permissions(hanging, fs::perms::owner_all);
    // The script prints a partial line and then sleeps 30 s. The 300 ms limit makes
    // run_command_stdout kill it and return an error rather than the partial output.
    const auto listed = run_command_stdout(hanging, {"-encoders"}, std::chrono::milliseconds(300));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(),
              "Unable to run " + hanging + " -encoders: no exit within 300 ms; killed");
}

TEST_F(EncoderCheckTest, RunsOncePerProcess) {
    write_test_script("module.exports = async () => ({ enabledDevices: [] });\n");
    // Only this test calls check_enabled_ffmpeg_encoders. The others call run_encoder_check, which
    // the once-per-process guard shown here does not silence.
    EXPECT_FALSE(check_enabled_ffmpeg_encoders(paths, ffmpeg, capture.logger()));
    const size_t after_first = capture.lines().size();
    EXPECT_EQ(after_first, 3u);
    EXPECT_FALSE(check_enabled_ffmpeg_encoders(paths, ffmpeg, capture.logger()));
    EXPECT_EQ(capture.lines().size(), after_first);
}

TEST_F(EncoderCheckTest, PrettyTableOnlyForExactlyTrue) {
    write_test_script("module.exports = async () => ({ enabledDevices: [] });\n");
    // Uppercase "TRUE" and "1" print nothing; only the exact lowercase "true" prints the
    // multi-line table to stdout.
    for (const std::string value : {"TRUE", "1", "true"}) {
        env.set("debugPrettyEncoderTable", value);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(run());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool printed = out.find(
                                 "[\n    EncoderRow {\n        encoder: \"libx264\",\n"
                                 "        ffmpeg_enabled: true,\n        ffmpeg_working: "
                                 "true,\n    },\n") != std::string::npos;
        EXPECT_EQ(printed, value == "true") << value;
    }
}

}  // namespace
}  // namespace vornu
