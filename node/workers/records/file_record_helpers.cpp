/*
 * Helpers for the file records and jobs that workers handle. default_file_record builds the
 * scanner's empty record plus worker-only keys once, and merge_into_default_file_record lays a
 * record over it. current_file_object and job_file_paths pick the file a job currently stands at,
 * preferring the last completed cache file over the original library file. The setters keep "_id"
 * and "file" in step, and get_by_id_or_none reads one document through the translated CRUD
 * request.
 */
#include "node/workers/records/file_record_helpers.h"

#include "core/file_scanner/file_object.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

bool blank(const std::string& text) {
    return trim_unicode_space(text).empty();
}

}  // namespace

Json default_file_record() {
    // The scanner's fresh record, with the keys only a worker's record has.
    static const Json record = [] {
        // The static is initialised once, on the first call, even across threads, and each call
        // returns its own copy.
        Json r = build_file_object("", "");
        r["statSync"]["ctime"] = "";
        r["statSync"]["mtime"] = "";
        r["statSync"]["atime"] = "";
        r["tPosition"] = 0;
        r["hPosition"] = 0;
        return r;
    }();
    return record;
}

Json merge_into_default_file_record(const Json& record) {
    // A non-object comes back unchanged. Otherwise each key of the record replaces the default's
    // at top level only, so a record's own "statSync" replaces the default one whole.
    if (!record.is_object()) return record;
    Json merged = default_file_record();
    for (const auto& [key, value] : record.items())
        merged[key] = value;
    return merged;
}

IscanTypes scan_types_for_plugin_texts(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts)
        joined += text;
    IscanTypes types;
    types.mediaInfoScan = joined.find("mediaInfo") != std::string::npos;
    // exifToolScan is set for every input; the other two flags depend on substrings found in the
    // joined texts.
    types.exifToolScan = true;
    types.closedCaptionScan = joined.find("hasClosedCaptions") != std::string::npos;
    return types;
}

Json current_file_object(const Json& job) {
    if (!job.is_object()) return Json::object();
    const auto last = job.find("lastCompletedCacheFile");
    // The cache file counts only when its "file" is non-blank; originalLibraryFile is returned
    // whatever it holds.
    if (last != job.end() && !blank(json_get_string(*last, "file"))) return *last;
    const auto original = job.find("originalLibraryFile");
    if (original != job.end()) return *original;
    return Json::object();
}

std::string job_file_paths(const Json& job) {
    // Falls back from the cache file's "file" to the original's "file", then to the original's
    // "_id", which may be empty.
    if (std::string last = json_get_string_at(job, "/lastCompletedCacheFile/file"); !blank(last))
        return last;
    if (std::string file = json_get_string_at(job, "/originalLibraryFile/file"); !blank(file))
        return file;
    return json_get_string_at(job, "/originalLibraryFile/_id");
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

// Fills a blank "file" from "_id", or a blank "_id" from "file". When both are set or both are
// blank, nothing changes; blank means empty after trimming whitespace.
void fill_file_and_id(Json& record) {
    if (!record.is_object()) return;
    const std::string file = json_get_string(record, "file");
    const std::string id = json_get_string(record, "_id");
    if (blank(file) && !blank(id))
        record["file"] = id;
    else if (blank(id) && !blank(file))
        record["_id"] = file;
}

Result<Json> get_by_id_or_none(const ServerConnection& connection, const NodeConfig& config,
                               const std::string& collection, const std::string& doc_id) {
    // Uses the checked request, so a failed request comes back as the error.
    return crud_trans_dbn_checked(connection, config, collection, "getById", doc_id,
                                  Json::object());
}

}  // namespace vornu
