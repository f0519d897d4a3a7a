/*
 * Turns the library's decisionMaker choice into a TranscodeDecision. determine_transcode_settings
 * tests settingsPlugin, settingsVideo and settingsAudio, fills an ItranscodeSettingResult from the
 * first flag that is set, and hands it to settings_to_decision. That function picks the tool name,
 * reshapes the JSON form, turns the custom arguments into a list and moves the other fields
 * across. It takes the settings by value so their strings can be moved.
 */
#include "node/workers/classic/transcode_settings.h"

#include <utility>
#include <vector>

#include "core/ascii_lower.h"
#include "core/cli_args.h"
#include "core/json_access.h"
#include "node/workers/classic/basic_transcode_filters.h"
#include "node/workers/classic/classic_plugin_stack.h"

namespace vornu {
namespace {

// There is no custom run when args is an empty text, an empty list or neither alternative. A text
// is split by split_cli_args and a list is copied as it is.
std::optional<TranscodeCustomRun> custom_run(const ItranscodeSettingCustom& custom) {
    std::vector<std::string> args;
    if (const auto* text = std::get_if<std::string>(&custom.args)) {
        if (text->empty()) return std::nullopt;
        args = split_cli_args(*text);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&custom.args)) {
        if (list->empty()) return std::nullopt;
        args = *list;
    } else {
        return std::nullopt;
    }
    return TranscodeCustomRun{custom.cliPath, std::move(args), custom.outputPath};
}

// The JSON form as the worker shows it: the mode flags and the tool added,
// the logs taken out.
void edit_settings_json(Json& json, const ItranscodeSettingResult& settings,
                        const std::string& tool) {
    // A flag the JSON already holds is left as it is; only a missing flag is added as true.
    if (settings.handbrakeMode && !json.contains("handbrakeMode")) json["handbrakeMode"] = true;
    if (settings.ffmpegMode && !json.contains("ffmpegMode")) json["ffmpegMode"] = true;
    if (!tool.empty()) json["cliToUse"] = tool;
    json_object_remove(json, "transcodeSettingsLog");
    json_object_remove(json, "workerLog");
}

}  // namespace

std::string choose_transcode_tool(const ItranscodeSettingResult& settings) {
    if (settings.ffmpegMode) return "ffmpeg";
    if (settings.handbrakeMode) return "handbrake";
    const std::string lowered = ascii_lower(settings.cliToUse);
    // Order matters: "HandBrakeCLI" lower-cases to "handbrakecli", which contains "handbrake", so
    // the result is "handbrake".
    for (const char* tool : {"ffmpeg", "handbrake", "editready", "av1an"})
        if (lowered.find(tool) != std::string::npos) return tool;
    return settings.cliToUse;
}

TranscodeDecision settings_to_decision(ItranscodeSettingResult settings) {
    // A raw plugin result, when present, replaces the serialized settings as the JSON form. It is
    // moved out, and the optional is reset so the settings no longer claim to hold a value.
    Json json = settings.rawPluginResult ? std::move(*settings.rawPluginResult)
                                         : serialize_transcode_setting_result(settings);
    settings.rawPluginResult.reset();
    const std::string tool = choose_transcode_tool(settings);
    if (json.is_object()) edit_settings_json(json, settings, tool);

    TranscodeDecision decision;
    decision.reason = settings.reason.empty() ? "notRequired" : settings.reason;
    decision.preset = std::move(settings.preset);
    decision.container = std::move(settings.container);
    decision.cliToUse = tool;
    decision.transcodeSettingsLog = std::move(settings.transcodeSettingsLog);
    decision.custom = custom_run(settings.custom);
    decision.lastPluginDetails = std::move(settings.lastPluginDetails);
    decision.settingsJson = std::move(json);
    decision.processFile = settings.processFile;
    decision.error = settings.error;
    return decision;
}

TranscodeDecision determine_transcode_settings(const NodeConfig& config, const RuntimePaths& paths,
                                               const TranscodeDecisionContext& context) {
    const auto job_log = [&](const char* line) {
        if (context.jobLog) context.jobLog(line);
    };
    const Json maker = library_decision_maker(context_record(context.librarySettings));
    ItranscodeSettingResult settings;
    // The flags are tested in this order, so a library with both settingsPlugin and settingsVideo
    // set uses the plugin stack.
    if (json_get_bool(maker, "settingsPlugin")) {
        job_log("Plugin stack selected");
        settings = settings_plugin(config, paths, context);
    } else if (json_get_bool(maker, "settingsVideo")) {
        job_log("Basic video settings selected");
        settings = settings_video(context_record(context.fileRecord),
                                  context_record(context.librarySettings));
    } else if (json_get_bool(maker, "settingsAudio")) {
        job_log("Basic audio settings selected");
        settings = settings_audio(context_record(context.fileRecord),
                                  context_record(context.librarySettings));
    } else {
        job_log("No library transcode settings selected");
        settings.transcodeSettingsLog += "☒No library transcode settings selected.  \n";
        settings.processFile = false;
        settings.error = true;
    }
    return settings_to_decision(std::move(settings));
}

}  // namespace vornu
