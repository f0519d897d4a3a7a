/*
 * Builds, merges and reads the file records a job carries. default_file_record is built once into
 * a function-local static and returned as a copy, and merge_into_default_file_record lays a
 * record's top-level keys over it. The path readers prefer the job's lastCompletedCacheFile over
 * its originalLibraryFile. A path that is empty or only whitespace by trim_unicode_space counts as
 * missing.
 */
#include "node/workers/file_record_helpers.h"

#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/crud_trans_dbn.h"

namespace vornu {
namespace {

bool blank(const std::string& text) {
    return trim_unicode_space(text).empty();
}

// A non-object root, a missing pointer or a non-string value gives an empty string.
std::string text_at(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    if (!value.is_object() || !value.contains(at)) return {};
    const Json& found = value.at(at);
    return found.is_string() ? found.get<std::string>() : std::string();
}

}  // namespace

Json default_file_record() {
    static const Json record = [] {
        Json r = Json::object();
        r["_id"] = "";
        r["file"] = "";
        r["fileNameWithoutExtension"] = "";
        r["container"] = "";
        r["scannerReads"] = {{"ffProbeRead", "not enabled"},
                             {"exiftoolRead", "not enabled"},
                             {"mediaInfoRead", "not enabled"},
                             {"closedCaptionRead", "not enabled"}};
        r["createdAt"] = 0;
        r["lastPluginDetails"] = "";
        r["bit_rate"] = 0;
        r["statSync"] = {
            {"mtimeMs", 0}, {"ctimeMs", 0}, {"ctime", ""}, {"mtime", ""}, {"atime", ""}};
        r["file_size"] = 0;
        r["ffProbeData"] = {{"streams", Json::array()}};
        r["meta"] = Json::object();
        r["mediaInfo"] = Json::object();
        r["hasClosedCaptions"] = false;
        r["DB"] = "";
        r["footprintId"] = "";
        r["bumped"] = false;
        r["HealthCheck"] = "";
        r["TranscodeDecisionMaker"] = "";
        r["fileMedium"] = "";
        r["video_codec_name"] = "";
        r["audio_codec_name"] = "";
        r["video_resolution"] = "";
        r["lastHealthCheckDate"] = 0;
        r["lastTranscodeDate"] = 0;
        r["history"] = "";
        r["oldSize"] = 0;
        r["newSize"] = 0;
        r["newVsOldRatio"] = 0;
        r["tPosition"] = 0;
        r["hPosition"] = 0;
        r["holdUntil"] = 0;
        r["videoStreamIndex"] = -1;
        return r;
    }();
    return record;
}

Json merge_into_default_file_record(const Json& record) {
    // A non-object such as null, an array or a string is returned unchanged and is not merged.
    if (!record.is_object()) return record;
    Json merged = default_file_record();
    // Keys are replaced whole, not merged deeply. A record whose scannerReads holds only
    // ffProbeRead loses the other three default readers.
    for (const auto& [key, value] : record.items())
        merged[key] = value;
    return merged;
}

// mediaInfo scanning is on when the joined text contains "mediaInfo", and closed-caption scanning
// when it contains "hasClosedCaptions". The exiftool scan is always on.
IscanTypes scan_types_for_plugin_texts(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts)
        joined += text;
    IscanTypes types;
    types.mediaInfoScan = joined.find("mediaInfo") != std::string::npos;
    types.exifToolScan = true;
    types.closedCaptionScan = joined.find("hasClosedCaptions") != std::string::npos;
    return types;
}

Json current_file_object(const Json& job) {
    if (!job.is_object()) return Json::object();
    const auto last = job.find("lastCompletedCacheFile");
    // A lastCompletedCacheFile with a blank file is passed over for originalLibraryFile.
    // originalLibraryFile is returned even when its own file is blank.
    if (last != job.end() && !blank(json_get_string(*last, "file"))) return *last;
    const auto original = job.find("originalLibraryFile");
    if (original != job.end()) return *original;
    return Json::object();
}

std::string job_file_paths(const Json& job) {
    // Tries lastCompletedCacheFile.file, then originalLibraryFile.file, then
    // originalLibraryFile._id. The last of these is returned even when it is empty.
    if (std::string last = text_at(job, "/lastCompletedCacheFile/file"); !blank(last)) return last;
    if (std::string file = text_at(job, "/originalLibraryFile/file"); !blank(file)) return file;
    return text_at(job, "/originalLibraryFile/_id");
}

void set_file_id_and_path(Json& value, const std::string& path) {
    if (!value.is_object()) return;
    value["_id"] = path;
    value["file"] = path;
}

Json with_file_id_and_path(Json value, const std::string& path) {
    set_file_id_and_path(value, path);
    return value;
}

void fill_file_and_id(Json& record) {
    if (!record.is_object()) return;
    const std::string file = json_get_string(record, "file");
    const std::string id = json_get_string(record, "_id");
    // Copies whichever of file and _id is set into the blank one. When both are set, or both are
    // blank, nothing changes.
    if (blank(file) && !blank(id))
        record["file"] = id;
    else if (blank(id) && !blank(file))
        record["_id"] = file;
}

Json get_by_id_or_none(const ServerConnection& connection, const NodeConfig& config,
                       const std::string& collection, const std::string& doc_id) {
    return crud_trans_dbn(connection, config, collection, "getById", doc_id, Json::object());
}

}  // namespace vornu
