/*
 * Decides from a file record and the library settings whether a file needs a transcode. Both entry
 * points start from the library's preset, container and mode flags with processFile true. They
 * then run checks against decisionMaker: the first stream's codec against a list, and the file
 * size against an optional range, plus stream height and width for video. Every check runs and
 * appends its line, so a failed check still leaves the later ones logged.
 */
#include "node/workers/classic/basic_transcode_filters.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json_access.h"

namespace vornu {
namespace {

// A static null Json stands for anything absent, so a reference can always be returned; a
// malformed pointer throws and is treated as absent.
const Json& value_at(const Json& value, const char* pointer) {
    static const Json missing;
    try {
        const Json::json_pointer at(pointer);
        return value.contains(at) ? value.at(at) : missing;
    } catch (const Json::exception&) {
        return missing;
    }
}

// Only JSON numbers count; a numeric string gives no value.
std::optional<double> number_at(const Json& value, const char* pointer) {
    const Json& found = value_at(value, pointer);
    if (!found.is_number()) return std::nullopt;
    return found.get<double>();
}

}  // namespace

Json library_decision_maker(const Json& library_settings) {
    if (library_settings.is_object() && library_settings.contains("decisionMaker") &&
        library_settings["decisionMaker"].is_object())
        return library_settings["decisionMaker"];
    return Json::object();
}

namespace {

// The `codec` texts of the entries checked with the boolean true.
std::vector<std::string> codec_list(const Json& maker, const char* key) {
    std::vector<std::string> codecs;
    if (!maker.contains(key) || !maker[key].is_array()) return codecs;
    for (const Json& entry : maker[key]) {
        if (!entry.is_object()) continue;
        const auto checked = entry.find("checked");
        const auto codec = entry.find("codec");
        if (checked == entry.end() || !checked->is_boolean() || !checked->get<bool>()) continue;
        if (codec == entry.end() || !codec->is_string()) continue;
        codecs.push_back(codec->get<std::string>());
    }
    return codecs;
}

ItranscodeSettingResult start_settings(const Json& library_settings) {
    ItranscodeSettingResult settings;
    // The file starts as wanted; only a failed check turns this off.
    settings.processFile = true;
    settings.preset = json_get_string(library_settings, "preset");
    settings.container = json_get_string(library_settings, "container");
    settings.handbrakeMode = json_get_bool(library_settings, "handbrake");
    settings.ffmpegMode = json_get_bool(library_settings, "ffmpeg");
    return settings;
}

void check_codec(ItranscodeSettingResult& settings, const Json& file_record, const Json& maker,
                 const char* list_key, const char* switch_key, const char* not_required_text) {
    // A missing, empty or non-string codec is never listed, so in whitelist mode it fails, and
    // otherwise it counts as not in the required codec.
    const Json& codec = value_at(file_record, "/ffProbeData/streams/0/codec_name");
    bool listed = false;
    if (codec.is_string() && !codec.get_ref<const std::string&>().empty())
        for (const std::string& entry : codec_list(maker, list_key))
            if (entry == codec.get_ref<const std::string&>()) listed = true;

    // Whitelist mode applies only when the switch is the boolean false. A missing or non-boolean
    // switch means the list names codecs already wanted.
    const bool whitelist = maker.contains(switch_key) && maker[switch_key].is_boolean() &&
                           !maker[switch_key].get<bool>();
    if (whitelist) {
        if (listed) {
            settings.transcodeSettingsLog += "☑File codec included in transcode whitelist  \n";
        } else {
            settings.transcodeSettingsLog += "☒File codec not included in transcode whitelist  \n";
            settings.processFile = false;
        }
    } else if (listed) {
        settings.transcodeSettingsLog += "☑File already in required codec  \n";
        settings.processFile = false;
    } else {
        settings.transcodeSettingsLog += not_required_text;
    }
}

// Both bounds exclusive, each only when given; a missing or zero value passes
// when `zero_passes`.
void check_video_range(ItranscodeSettingResult& settings, std::optional<double> value,
                       const Json& maker, const char* min_pointer, const char* max_pointer,
                       bool zero_passes, const char* fail_text, const char* pass_text) {
    const std::optional<double> min = number_at(maker, min_pointer);
    const std::optional<double> max = number_at(maker, max_pointer);
    // A missing value always passes, and with zero_passes a zero passes too. With min 480 and max
    // 2160, a height of 480 or 2160 fails, 1080 passes, and 0 passes.
    const bool checked = value && !(zero_passes && *value == 0);
    if (checked && ((max && *value >= *max) || (min && *value <= *min))) {
        settings.transcodeSettingsLog += fail_text;
        settings.processFile = false;
    } else {
        settings.transcodeSettingsLog += pass_text;
    }
}

}  // namespace

ItranscodeSettingResult settings_video(const Json& file_record, const Json& library_settings) {
    ItranscodeSettingResult settings = start_settings(library_settings);
    // A non-video file stops here with one log line and no codec or range checks.
    if (json_get_string(file_record, "fileMedium") != "video") {
        settings.transcodeSettingsLog += "☒File is not video \n";
        settings.processFile = false;
        return settings;
    }
    const Json maker = library_decision_maker(library_settings);
    check_codec(settings, file_record, maker, "video_codec_names_exclude", "videoExcludeSwitch",
                "☒File video not in required codec  \n");
    // Size uses zero_passes false, so a file_size of 0 is still compared against the bounds.
    check_video_range(settings, json_get_f64(file_record, "file_size"), maker,
                      "/video_size_range_include/min", "/video_size_range_include/max", false,
                      "☒File not in video size range  \n", "File in video size range \n");
    check_video_range(settings, number_at(file_record, "/ffProbeData/streams/0/height"), maker,
                      "/video_height_range_include/min", "/video_height_range_include/max", true,
                      "☒File not in video height range  \n", "File in video height range \n");
    check_video_range(settings, number_at(file_record, "/ffProbeData/streams/0/width"), maker,
                      "/video_width_range_include/min", "/video_width_range_include/max", true,
                      "☒File not in video width range  \n", "File in video width range  \n");
    return settings;
}

ItranscodeSettingResult settings_audio(const Json& file_record, const Json& library_settings) {
    ItranscodeSettingResult settings = start_settings(library_settings);
    const Json maker = library_decision_maker(library_settings);
    check_codec(settings, file_record, maker, "audio_codec_names_exclude", "audioExcludeSwitch",
                "☒File audio not in required codec  \n");
    // Absent bounds become the extreme doubles, so the strict comparisons pass every finite size,
    // and a missing file_size passes too. Unlike video, no fileMedium check is made.
    const double min = number_at(maker, "/audio_size_range_include/min")
                           .value_or(std::numeric_limits<double>::lowest());
    const double max = number_at(maker, "/audio_size_range_include/max")
                           .value_or(std::numeric_limits<double>::max());
    const std::optional<double> size = json_get_f64(file_record, "file_size");
    if (size && !(*size > min && *size < max)) {
        settings.transcodeSettingsLog += "☒File not in audio size range  \n";
        settings.processFile = false;
    } else {
        settings.transcodeSettingsLog += "File in audio size range  \n";
    }
    return settings;
}

}  // namespace vornu
