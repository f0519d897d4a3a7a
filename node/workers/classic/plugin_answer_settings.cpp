/*
 * Turns a classic plugin's JSON answer into transcode settings, and writes the settled settings
 * back into that answer. settings_from_plugin_answer coerces the lowercase mode flags before
 * deserialising and keeps the answer as rawPluginResult. It then recomputes both mode flags from
 * either spelling. sync_answer_json writes into that kept answer, or into a fresh serialisation
 * when none is kept, so whatever edits the settings between the two calls ends up visible in the
 * answer object.
 */
#include "node/workers/classic/plugin_answer_settings.h"

#include "core/json_access.h"

namespace vornu {
namespace {

// An absent key counts as false; a present one is judged by json_truthy.
bool member_truthy(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && json_truthy(*found);
}

// True when any of the three optional parts is set; this decides whether lastPluginDetails is
// added to an answer that lacks it.
bool has_any_part(const IlastPluginDetails& details) {
    return details.source || details.id || details.number;
}

}  // namespace

ItranscodeSettingResult settings_from_plugin_answer(const Json& answer) {
    ItranscodeSettingResult settings;
    if (answer.is_object()) {
        Json normalised = answer;
        // Only these lowercase keys are coerced; an answer that fails to read leaves the default
        // settings.
        for (const char* key : {"ffmpegMode", "handbrakeMode"})
            if (normalised.contains(key)) normalised[key] = json_truthy(normalised[key]);
        if (auto read = deserialize_transcode_setting_result(normalised))
            settings = std::move(*read);
    }
    settings.rawPluginResult = answer;
    if (answer.is_object()) {
        // Recomputed from the untouched answer rather than the read result, so either spelling
        // turns a mode on; for example {"FFmpegMode": 1} gives ffmpegMode true.
        settings.ffmpegMode =
            member_truthy(answer, "FFmpegMode") || member_truthy(answer, "ffmpegMode");
        settings.handbrakeMode =
            member_truthy(answer, "handBrakeMode") || member_truthy(answer, "handbrakeMode");
    } else {
        // A non-object answer, such as a string, is still kept raw but turns both modes off.
        settings.ffmpegMode = false;
        settings.handbrakeMode = false;
    }
    return settings;
}

ItranscodeSettingResult sync_answer_json(ItranscodeSettingResult settings) {
    Json answer = settings.rawPluginResult ? std::move(*settings.rawPluginResult)
                                           : serialize_transcode_setting_result(settings);
    settings.rawPluginResult.reset();
    if (answer.is_object()) {
        answer["processFile"] = settings.processFile;
        if (!settings.preset.empty() || answer.contains("preset"))
            answer["preset"] = settings.preset;
        // container and error are forced in whenever error is set; otherwise, like preset and
        // reason, they are written only if the answer already named them.
        if (settings.error || answer.contains("container"))
            answer["container"] = settings.container;
        if (settings.error || answer.contains("error")) answer["error"] = settings.error;
        if (!settings.reason.empty() || answer.contains("reason"))
            answer["reason"] = settings.reason;
        if (has_any_part(settings.lastPluginDetails) || answer.contains("lastPluginDetails"))
            answer["lastPluginDetails"] = serialize_last_plugin_details(settings.lastPluginDetails);
        // Mode flags are only ever added as true; an existing key keeps its value, even false.
        if (settings.handbrakeMode && !answer.contains("handbrakeMode"))
            answer["handbrakeMode"] = true;
        if (settings.ffmpegMode && !answer.contains("ffmpegMode")) answer["ffmpegMode"] = true;
    }
    settings.rawPluginResult = std::move(answer);
    return settings;
}

}  // namespace vornu
