// The ffmpeg encoder check: once per process, after the first plugin sync,
// the node logs which video encoders its ffmpeg lists and which of them work.
//
// The encoder list comes from `ffmpeg -encoders`; whether a hardware encoder
// works is decided by the hardware test script among the downloaded flow
// plugins, run by the plugin runner once per target codec. The result is one
// INFO table line; nothing else reads it. The first call runs the check on
// the calling thread (minutes at worst); every later call returns at once.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

struct EncoderRow {
    std::string encoder;
    bool ffmpeg_enabled = false;
    bool ffmpeg_working = false;
};

inline constexpr std::array<std::string_view, 22> ENCODER_CANDIDATES = {
    "libx264",    "libx265",   "h264_nvenc",        "hevc_nvenc",        "av1_nvenc",
    "h264_qsv",   "hevc_qsv",  "av1_qsv",           "h264_vaapi",        "hevc_vaapi",
    "av1_vaapi",  "h264_amf",  "hevc_amf",          "av1_amf",           "h264_rkmpp",
    "hevc_rkmpp", "av1_rkmpp", "h264_videotoolbox", "hevc_videotoolbox", "av1_videotoolbox",
    "libaom-av1", "libsvtav1"};
inline constexpr std::array<std::string_view, 3> HARDWARE_TEST_CODECS = {"h264", "hevc", "av1"};
inline constexpr std::array<std::string_view, 4> SOFTWARE_ENCODERS = {"libx264", "libx265",
                                                                      "libaom-av1", "libsvtav1"};
// How often the test script is looked for, one second apart.
inline constexpr int ENCODER_TEST_SCRIPT_CHECKS = 21;

// The request of the runner's hardware test, members in this order.
struct EncoderTestRequest {
    std::string pluginsRoot;
    std::string targetCodec;
    bool hardwareEncoding = true;
    std::string hardwareType = "auto";
    std::string ffmpegPath;
};

// Runs the check at the first call of the process; true when it failed.
bool check_enabled_ffmpeg_encoders(const RuntimePaths& paths, const std::string& ffmpeg_path,
                                   const Logger& logger);

// The check itself, without the once-per-process gate.
bool run_encoder_check(const RuntimePaths& paths, const std::string& ffmpeg_path,
                       const Logger& logger, const Sleeper& sleep = real_sleep);

// How long one ffmpeg listing may take before it is killed: ffmpeg answers at
// once, so the bound only guards against a hung binary.
inline constexpr std::chrono::seconds ENCODER_COMMAND_TIME_LIMIT{60};

// Runs the program (no shell) and returns its standard output as text, or
// "Unable to run {program} {args}: {reason}", also when it had to be killed
// at the time limit.
Result<std::string> run_command_stdout(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds time_limit = ENCODER_COMMAND_TIME_LIMIT);

// "libx264-true-true".
std::string encoder_row_text(const EncoderRow& row);

// The plugin runner's settings for the hardware test run: 600 s, stderr logged.
BridgeRunnerSpec encoder_test_runner_spec(const RuntimePaths& paths, const Logger& logger);

Result<Json> call_encoder_test_runner(const BridgeRunnerSpec& spec,
                                      const EncoderTestRequest& request);

}  // namespace vornu
