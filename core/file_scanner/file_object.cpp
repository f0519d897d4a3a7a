/*
 * Builds the fresh file record and reads or edits parts of it. `build_file_object` fixes the key
 * order the later stages rely on, with all four reads set to "not enabled". The scanner-read
 * helpers write and read one status text, and silently do nothing or return "" on a record without
 * a `scannerReads` object. `scanner_read_failure_text` gives the quoted form a failure status
 * takes.
 */
#include "core/file_scanner/file_object.h"

#include <utility>

namespace vornu {

Json build_file_object(std::string_view db, std::string_view footprint_id) {
    Json reads = Json::object();
    reads["ffProbeRead"] = kReadNotEnabled;
    reads["exiftoolRead"] = kReadNotEnabled;
    reads["mediaInfoRead"] = kReadNotEnabled;
    reads["closedCaptionRead"] = kReadNotEnabled;

    Json stat_sync = Json::object();
    stat_sync["mtimeMs"] = 0;
    stat_sync["ctimeMs"] = 0;

    // Fresh numbers are integer zeros, and `videoStreamIndex` starts at -1. Only the video branch
    // of `extract_data` overwrites the index.
    Json record = Json::object();
    record["_id"] = "";
    record["DB"] = db;
    record["footprintId"] = footprint_id;
    record["file"] = "";
    record["fileNameWithoutExtension"] = "";
    record["container"] = "";
    record["scannerReads"] = std::move(reads);
    record["createdAt"] = 0;
    record["lastPluginDetails"] = "";
    record["bit_rate"] = 0;
    record["statSync"] = std::move(stat_sync);
    record["file_size"] = 0;
    record["ffProbeData"] = Json{{"streams", Json::array()}};
    record["meta"] = Json::object();
    record["mediaInfo"] = Json::object();
    record["hasClosedCaptions"] = false;
    record["bumped"] = false;
    record["HealthCheck"] = "";
    record["TranscodeDecisionMaker"] = "";
    record["holdUntil"] = 0;
    record["fileMedium"] = "";
    record["video_codec_name"] = "";
    record["audio_codec_name"] = "";
    record["video_resolution"] = "";
    record["lastHealthCheckDate"] = 0;
    record["lastTranscodeDate"] = 0;
    record["history"] = "";
    record["oldSize"] = 0;
    record["newSize"] = 0;
    record["newVsOldRatio"] = 0;
    record["videoStreamIndex"] = -1;
    return record;
}

ScanToolResults new_scan_tool_results() {
    return ScanToolResults{};
}

// Assigning through `[]` replaces an existing entry where it stands; an entry name not yet present
// is appended after the others.
void set_scanner_read(Json& record, std::string_view entry, std::string text) {
    if (!record.is_object()) return;
    auto reads = record.find("scannerReads");
    if (reads == record.end() || !reads->is_object()) return;
    (*reads)[std::string(entry)] = std::move(text);
}

void set_scanner_read_str(Json& record, std::string_view entry, std::string_view text) {
    set_scanner_read(record, entry, std::string(text));
}

// Returns a copy; a missing entry and an entry holding a non-text value both read as "".
std::string get_scanner_read(const Json& record, std::string_view entry) {
    if (!record.is_object()) return "";
    auto reads = record.find("scannerReads");
    if (reads == record.end() || !reads->is_object()) return "";
    auto value = reads->find(entry);
    if (value == reads->end() || !value->is_string()) return "";
    return value->get<std::string>();
}

// For example, the message `say "x"` becomes `"say \"x\""`, quotes included.
std::string scanner_read_failure_text(std::string_view message) {
    return json_dump_compact(Json(message));
}

void strip_stream_extradata(Json& value) {
    if (!value.is_object()) return;
    auto streams = value.find("streams");
    if (streams == value.end() || !streams->is_array()) return;
    // Elements of `streams` that are not objects are skipped.
    for (Json& stream : *streams) {
        if (stream.is_object()) json_object_remove(stream, "extradata");
    }
}

}  // namespace vornu
