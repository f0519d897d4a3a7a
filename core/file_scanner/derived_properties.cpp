/*
 * Fills in the properties of a scanned file's record that follow from its tool reads.
 * `derive_file_properties` first moves the reads into the record. It then takes one of two
 * branches. `extract_data` reads the container, size, bit rate, duration and first video stream
 * out of the ffprobe data; `apply_ffprobe_failure` records the container, the size and a fixed
 * scan log. `complete_file_object` always runs last and adds the timestamps, stat data, medium and
 * codec names. Every lookup goes through helpers that use `find`, so reading a missing member
 * never adds a key to the record.
 */
#include "core/file_scanner/derived_properties.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/file_scanner/file_times.h"
#include "core/file_scanner/json_value_readers.h"
#include "core/file_scanner/path_names.h"
#include "core/file_scanner/resolution_classes.h"
#include "core/fs_utils.h"

namespace vornu {
namespace {

// Containers that only hold sound, whatever streams ffprobe reports in them.
constexpr std::array<std::string_view, 10> kAudioContainers{"flac", "aiff", "alac", "mp3", "aac",
                                                            "m4a",  "wav",  "ogg",  "pcm", "wma"};

// True when the value holds, at any depth, a member `codec_type` with this text.
bool has_codec_type(const Json& value, std::string_view codec_type) {
    // Objects are searched through every member's value and arrays through every element, so a
    // match nested at any depth counts, for example in `ffProbeData.streams[2]`.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "codec_type" && it->is_string() &&
                it->get_ref<const std::string&>() == codec_type) {
                return true;
            }
            // The search also recurses when the key is `codec_type` but its text differs, so
            // nested objects under it are still searched.
            if (has_codec_type(*it, codec_type)) return true;
        }
    } else if (value.is_array()) {
        for (const Json& element : value) {
            if (has_codec_type(element, codec_type)) return true;
        }
    }
    return false;
}

// Writes the text followed by the quoted path, for example `verbose:Tagging size
// data:"/media/a.mkv"`.
void verbose_line(const Logger& logger, bool verbose, std::string_view text,
                  const std::string& path) {
    if (verbose) write_log(logger, "INFO", fmt::format("{}\"{}\"", text, path));
}

// Gives 0 when `format` is missing or not an object, when the key is missing, or when the value
// has no leading integer. A duration of "12.5" gives 12, because reading stops at the ".".
int64_t format_member_integer(const Json& probe, std::string_view key) {
    const auto format = probe.find("format");
    if (format == probe.end() || !format->is_object()) return 0;
    const auto member = format->find(key);
    if (member == format->end()) return 0;
    return json_leading_integer(*member).value_or(0);
}

// The pointer is into `value` and is only good while that value is alive and unchanged.
const Json* member_or_null(const Json& value, std::string_view key) {
    const auto it = value.find(key);  // end() on a value that is not an object
    return it == value.end() ? nullptr : &*it;
}

// The member, or null when it is missing; never adds a key.
const Json& member_or_json_null(const Json& value, std::string_view key) {
    // A static null lets a reference be returned for a missing member; it is only ever read.
    static const Json null_value;
    const Json* member = member_or_null(value, key);
    return member != nullptr ? *member : null_value;
}

void tag_video_stream(Json& record, const Json& probe, const ScanSettings& settings) {
    const Json* streams = member_or_null(probe, "streams");
    // The index stays 0 when no stream's `codec_type` is "video"; in that case the first stream,
    // if any, is the one whose dimensions are read.
    size_t index = 0;
    const Json* stream = nullptr;
    if (streams != nullptr && streams->is_array()) {
        for (size_t i = 0; i < streams->size(); ++i) {
            const Json* type = member_or_null((*streams)[i], "codec_type");
            if (type != nullptr && type->is_string() && *type == "video") {
                index = i;
                break;
            }
        }
        if (index < streams->size()) stream = &(*streams)[index];
    }
    // Written as an int64, replacing whatever index the record held before.
    record["videoStreamIndex"] = static_cast<int64_t>(index);
    // Width and height stay 0 when missing or not numeric; numeric text such as "1920" is
    // accepted.
    double width = 0;
    double height = 0;
    if (stream != nullptr) {
        if (const Json* w = member_or_null(*stream, "width"))
            width = json_number_as_double(*w).value_or(0);
        if (const Json* h = member_or_null(*stream, "height"))
            height = json_number_as_double(*h).value_or(0);
    }
    // The class comes from the scan settings' `resBoundaries`.
    record["video_resolution"] = classify_video_resolution(width, height, settings.resBoundaries);
}

// True only when there is no streams array, or when every stream has `avg_frame_rate` exactly
// "0/0"; an empty array also gives true. For streams with rates "0/0" and "25/1", the second
// stream returns false. A stream with no rate at all also returns false.
bool has_no_frame_rate(const Json* streams) {
    if (streams == nullptr) return true;
    for (const Json& stream : *streams) {
        const Json* rate = member_or_null(stream, "avg_frame_rate");
        if (rate == nullptr || !rate->is_string() || *rate != "0/0") return false;
    }
    return true;
}

// The match is exact and case-sensitive against the fixed list.
bool is_audio_container(const Json& container) {
    if (!container.is_string()) return false;
    const auto& text = container.get_ref<const std::string&>();
    for (std::string_view name : kAudioContainers) {
        if (text == name) return true;
    }
    return false;
}

// When the metadata cannot be read, only the two zero times are written, with no `size` key.
Json stat_sync_of(const std::string& path) {
    Json stat = Json::object();
    const auto metadata = fs_metadata(path);
    if (!metadata) {
        stat["mtimeMs"] = 0;
        stat["ctimeMs"] = 0;
        return stat;
    }
    stat["size"] = metadata->size;
    stat["mtimeMs"] = modified_time_ms(metadata->modified);
    stat["ctimeMs"] = creation_time_ms(*metadata);
    return stat;
}

}  // namespace

// The read data are moved out of `results`, leaving them emptied; the status texts stay.
void compose_file_object(Json& record, const std::string& path, ScanToolResults& results) {
    record["_id"] = path;
    record["file"] = path;
    record["fileNameWithoutExtension"] = file_name_without_extension(path);
    record["ffProbeData"] = std::move(results.ffprobe.data);
    record["meta"] = std::move(results.exiftool.data);
    record["mediaInfo"] = std::move(results.mediainfo.data);
    record["hasClosedCaptions"] = results.hasClosedCaptions;
}

void extract_data(Json& record, const std::string& path, const ScanSettings& settings,
                  const Logger& logger) {
    const bool verbose = settings.verboseLogs;
    verbose_line(logger, verbose, "verbose:Beginning extractData on:", path);
    record["container"] = lowercase_extension(path);
    // This is a copy rather than a reference, so it stays valid while the lines below add keys to
    // the record.
    const Json probe = member_or_json_null(record, "ffProbeData");
    verbose_line(logger, verbose, "verbose:Tagging ffprobe data:", path);
    verbose_line(logger, verbose, "verbose:Tagging size data:", path);
    record["file_size"] = file_size_mib(path);
    record["bit_rate"] = format_member_integer(probe, "bit_rate");
    record["duration"] = format_member_integer(probe, "duration");
    // With no "video" `codec_type` anywhere in the probe data, `videoStreamIndex` and
    // `video_resolution` keep the values the record already had.
    if (!has_codec_type(probe, "video")) return;
    verbose_line(logger, verbose, "verbose:Tagging video res:", path);
    tag_video_stream(record, probe, settings);
}

// No bit rate or duration is written on this branch.
void apply_ffprobe_failure(Json& record, const std::string& path) {
    record["container"] = lowercase_extension(path);
    record["file_size"] = file_size_mib(path);
    record["scanLog"] = kFfprobeFailedScanLog;
}

// Converts MiB to GiB: 0.0009765625 is 1/1024, so 2048 MiB becomes 2.0. A `file_size` that is
// missing or not a number counts as 0.
void complete_file_object(Json& record, const std::string& path) {
    const Json& file_size = member_or_json_null(record, "file_size");
    const double size_mib = file_size.is_number() ? file_size.get<double>() : 0.0;
    record["oldSize"] = size_mib * 0.0009765625;
    record["lastPluginDetails"] = "none";
    record["createdAt"] = now_epoch_ms();
    record["statSync"] = stat_sync_of(path);

    // The streams array is copied, so `stream_list` points at a local value that outlives the
    // record edits below. A missing or non-array `streams` leaves `stream_list` null.
    const Json* probe_streams =
        member_or_null(member_or_json_null(record, "ffProbeData"), "streams");
    const Json streams =
        probe_streams != nullptr && probe_streams->is_array() ? *probe_streams : Json();
    const Json* stream_list = streams.is_array() ? &streams : nullptr;

    // `has_codec_type` searches the whole record, including `meta` and `mediaInfo`. With no
    // streams array, `has_no_frame_rate` is true, so the file is never "video". For an "mp3"
    // container with a video stream and an audio stream, the container test fails and the audio
    // branch is taken.
    if (has_codec_type(record, "video") && !has_no_frame_rate(stream_list) &&
        !is_audio_container(member_or_json_null(record, "container"))) {
        record["fileMedium"] = "video";
        if (stream_list != nullptr) {
            if (auto name = first_codec_name_of_type(streams, "video"))
                record["video_codec_name"] = *name;
            if (auto name = first_codec_name_of_type(streams, "audio"))
                record["audio_codec_name"] = *name;
        }
    } else if (has_codec_type(record, "audio")) {
        record["fileMedium"] = "audio";
        if (stream_list != nullptr) {
            if (auto name = first_codec_name_of_type(streams, "audio"))
                record["audio_codec_name"] = *name;
        }
    } else {
        record["fileMedium"] = "other";
    }
}

void derive_file_properties(Json& record, const std::string& path, ScanToolResults results,
                            const ScanSettings& settings, const Logger& logger) {
    // Only the status "error" takes the failure branch. A status of "" (not run) goes through
    // `extract_data` with an empty probe, which gives a zero bit rate and duration.
    const bool ffprobe_failed = results.ffprobe.status == kToolStatusError;
    compose_file_object(record, path, results);
    if (ffprobe_failed) {
        apply_ffprobe_failure(record, path);
    } else {
        extract_data(record, path, settings, logger);
    }
    complete_file_object(record, path);
}

}  // namespace vornu
