/*
 * Runs the start-up encoder check once per process. build_rows waits for the plugins' hardware
 * test script, logs FFmpeg's version, and marks each candidate enabled from FFmpeg's encoder
 * listing. It then asks the plugin runner bridge, once per hardware codec, which devices work, and
 * marks enabled software encoders as working. run_encoder_check logs the rows as one INFO line, or
 * one ERROR line if any step failed, and returns true on failure.
 */
#include "core/check_enabled_ffmpeg_encoders.h"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "core/console.h"
#include "core/env.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/plugin_runner_bridge/plugin_runner_spec.h"
#include "core/process/child_process.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// Set by the first call to check_enabled_ffmpeg_encoders; later calls return false at once without
// running or logging anything.
std::atomic<bool> ENCODER_CHECK_STARTED{false};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        // Lowers ASCII letters only, so all other bytes pass unchanged whatever the locale.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// What lies between "ffmpeg version" and "copyright" in the banner.
std::string version_text(const std::string& banner) {
    std::string text = lower(banner);
    if (const size_t at = text.find("ffmpeg version"); at != std::string::npos) {
        text = text.substr(at + std::string_view("ffmpeg version").size());
    }
    if (const size_t at = text.find("copyright"); at != std::string::npos) {
        text = text.substr(0, at);
    }
    return text;
}

std::string pretty_table(const std::vector<EncoderRow>& rows) {
    std::string text = "[\n";
    for (const EncoderRow& row : rows) {
        // Doubled braces are literal "{" and "}" in fmt.
        text += fmt::format(
            "    EncoderRow {{\n        encoder: \"{}\",\n        ffmpeg_enabled: {},\n"
            "        ffmpeg_working: {},\n    }},\n",
            row.encoder, row.ffmpeg_enabled, row.ffmpeg_working);
    }
    return text + "]\n";
}

void mark_working_devices(const Json& value, std::vector<EncoderRow>& rows) {
    if (!value.is_object()) return;
    const auto devices = value.find("enabledDevices");
    if (devices == value.end() || !devices->is_array()) return;
    // Malformed devices are skipped. A device name marks the first row with that encoder, and
    // names outside the candidates mark nothing.
    for (const Json& device : *devices) {
        if (!device.is_object()) continue;
        const auto name = device.find("encoder");
        if (name == device.end() || !name->is_string()) continue;
        const std::string& encoder = name->get_ref<const std::string&>();
        for (EncoderRow& row : rows) {
            if (row.encoder == encoder) {
                row.ffmpeg_working = true;
                break;
            }
        }
    }
}

Result<std::vector<EncoderRow>> build_rows(const RuntimePaths& paths, const std::string& ffmpeg,
                                           const std::filesystem::path& plugins_dir,
                                           const Logger& logger, const Sleeper& sleep) {
    const auto script =
        plugins_dir / "FlowPlugins" / "FlowHelpers" / "1.0.0" / "hardwareUtils.test.js";
    // Makes up to ENCODER_TEST_SCRIPT_CHECKS checks, one second apart. status with an error_code
    // does not throw, and an unreadable status counts as missing.
    for (int check = 0;; ++check) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::status(script, ec))) break;
        if (check + 1 >= ENCODER_TEST_SCRIPT_CHECKS) {
            sleep(std::chrono::seconds(1));
            return make_error("hardwareUtils.test.js not found in plugins directory");
        }
        sleep(std::chrono::seconds(1));
    }
    log_info(logger, "Running encoder tests");

    auto banner = run_command_stdout(ffmpeg, {"-version"});
    if (!banner) return Error{banner.error()};
    log_info(logger, "FFmpeg version: " + version_text(*banner));

    std::vector<EncoderRow> rows;
    for (std::string_view name : ENCODER_CANDIDATES) {
        auto listed = run_command_stdout(ffmpeg, {"-encoders"});
        if (!listed) return Error{listed.error()};
        // Enabled means the name occurs anywhere in the -encoders output, as a plain substring.
        rows.push_back({std::string(name), listed->find(name) != std::string::npos, false});
    }

    const BridgeRunnerSpec spec = encoder_test_runner_spec(paths, logger);
    for (std::string_view codec : HARDWARE_TEST_CODECS) {
        EncoderTestRequest request;
        request.pluginsRoot = to_utf8_lossy(plugins_dir.string());
        request.targetCodec = std::string(codec);
        request.ffmpegPath = ffmpeg;
        auto value = call_encoder_test_runner(spec, request);
        // A failed call for any codec ends the whole check with that error.
        if (!value) return Error{value.error()};
        mark_working_devices(*value, rows);
    }
    for (std::string_view name : SOFTWARE_ENCODERS) {
        for (EncoderRow& row : rows) {
            // Software encoders are never run through the bridge; being listed by FFmpeg is taken
            // as working.
            if (row.encoder == name && row.ffmpeg_enabled) row.ffmpeg_working = true;
        }
    }
    return rows;
}

}  // namespace

Result<std::string> run_command_stdout(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.args = args;
    // Only stdout is captured; the child gets no input, and its stderr is discarded.
    spawn.stdin_mode = Stdio::Null;
    spawn.stderr_mode = Stdio::Null;
    // Spawned and waited for on this thread: it dies with the node.
    spawn.parent_death_signal = SIGKILL;
    const auto failed = [&](const std::string& reason) {
        std::string joined;
        for (const std::string& arg : args)
            joined += (joined.empty() ? "" : " ") + arg;
        // Gives, for example, "Unable to run /x/ffmpeg -encoders: ...", with the arguments joined
        // by single spaces.
        return make_error(fmt::format("Unable to run {} {}: {}", program, joined, reason));
    };
    auto run = run_captured(spawn, time_limit);
    if (!run) return failed(run.error());
    // A cut-off listing would report every encoder missing without a word.
    if (run->timed_out) {
        return failed(fmt::format("no exit within {} ms; killed", time_limit.count()));
    }
    // Invalid UTF-8 in the output is converted lossily rather than refused.
    return to_utf8_lossy(run->out);
}

std::string encoder_row_text(const EncoderRow& row) {
    // fmt writes booleans as words, for example "h264_nvenc-true-false".
    return fmt::format("{}-{}-{}", row.encoder, row.ffmpeg_enabled, row.ffmpeg_working);
}

BridgeRunnerSpec encoder_test_runner_spec(const RuntimePaths& paths, const Logger& logger) {
    BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    // Each hardware test call may run for up to 600 s.
    spec.timeout = std::chrono::seconds(600);
    spec.logger = logger;
    return spec;
}

Result<Json> call_encoder_test_runner(const BridgeRunnerSpec& spec,
                                      const EncoderTestRequest& request) {
    Json json = Json::object();
    json["mode"] = "plugin.runHardwareUtilsTest";
    json["pluginsRoot"] = request.pluginsRoot;
    json["targetCodec"] = request.targetCodec;
    json["hardwareEncoding"] = request.hardwareEncoding;
    json["hardwareType"] = request.hardwareType;
    json["ffmpegPath"] = request.ffmpegPath;
    return call_plugin_runner_bridge(spec, json);
}

bool run_encoder_check(const RuntimePaths& paths, const std::string& ffmpeg_path,
                       const Logger& logger, const Sleeper& sleep) {
    const std::string ffmpeg = resolve_ffmpeg_path(ffmpeg_path, paths);
    const std::filesystem::path plugins_dir = build_app_context(paths).pluginsDir;
    auto rows = build_rows(paths, ffmpeg, plugins_dir, logger, sleep);
    if (!rows) {
        log_error(logger, "Error checking enabled FFmpeg encoders: " + rows.error());
        // True signals failure to the start-up self-tests.
        return true;
    }
    std::string table = "encoder-enabled-working";
    for (const EncoderRow& row : *rows)
        table += "," + encoder_row_text(row);
    log_info(logger, table);
    // Only the exact value "true" also prints the multi-line table to the console.
    if (env_equals("debugPrettyEncoderTable", "true")) console_write(pretty_table(*rows));
    return false;
}

bool check_enabled_ffmpeg_encoders(const RuntimePaths& paths, const std::string& ffmpeg_path,
                                   const Logger& logger) {
    if (ENCODER_CHECK_STARTED.exchange(true)) return false;
    return run_encoder_check(paths, ffmpeg_path, logger);
}

}  // namespace vornu
