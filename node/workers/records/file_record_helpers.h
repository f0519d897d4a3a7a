// Small operations on file records that the job steps, the pre-process step
// and the flow runner share: the template a scanned record starts from, the
// default scan types, the job's current file and its path, and setting a
// record's `_id` and `file` to one path.
//
// Pure functions on caller-owned JSON, except get_by_id_or_none, which asks
// the server and blocks until it has answered 200. Any thread.
#pragma once

#include <string>
#include <vector>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

// DEFAULT_FILE_RECORD: the 33 keys of a file record with their empty values.
Json default_file_record();

// The record's entries over a fresh template: known keys keep the template's
// place, others go last in the record's order. Anything but an object is
// returned unchanged.
Json merge_into_default_file_record(const Json& record);

// mediaInfoScan when the joined texts mention "mediaInfo", closedCaptionScan
// when they mention "hasClosedCaptions"; exifToolScan always. An empty list
// gives the default scan types.
IscanTypes scan_types_for_plugin_texts(const std::vector<std::string>& texts);

// The last completed cache file when its `file` is not blank, else the
// library file record (any value), else an empty object.
Json current_file_object(const Json& job);

// The server's path of the job's current file.
std::string job_file_paths(const Json& job);

// Sets `_id` and then `file` of an object to `path` (new keys go last); any
// other value stays as it is.
void set_file_id_and_path(Json& value, const std::string& path);
Json with_file_id_and_path(Json value, const std::string& path);

// Completes a blank `file` from `_id`, or a blank `_id` from `file`.
void fill_file_and_id(Json& record);

// The document as the server returns it (any JSON value). The database
// request repeats until the server answers, so there is no "none" here; the
// error is a request the retry loop gave up (its caller was stopped).
Result<Json> get_by_id_or_none(const ServerConnection& connection, const NodeConfig& config,
                               const std::string& collection, const std::string& doc_id);

}  // namespace vornu
