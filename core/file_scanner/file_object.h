// The file record of one scanned media file and the working state of a scan.
//
// A `FileObject` is an insertion-ordered JSON object: a scan replaces values
// where they stand and appends only `duration` or `scanLog`. The server stores
// it exactly as written, so key order and number forms (integer zeros when
// fresh) are fixed here. `scannerReads` holds one status text per read:
// "not enabled", "success", or the failure message as a JSON string literal.
// Pure functions on caller-owned values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

inline constexpr std::string_view kReadNotEnabled = "not enabled";
inline constexpr std::string_view kReadSuccess = "success";
inline constexpr std::string_view kToolStatusSuccess = "success";
inline constexpr std::string_view kToolStatusError = "error";

// The outcome of one tool read while a scan runs.
struct ToolResult {
    std::string status;  // "" (not run), "success" or "error"
    Json data = Json::object();
};

struct ScanToolResults {
    ToolResult ffprobe;
    ToolResult exiftool;
    ToolResult mediainfo;
    bool hasClosedCaptions = false;
};

// The fresh record: 31 keys in their fixed order, `DB` and `footprintId` copied in.
Json build_file_object(std::string_view db, std::string_view footprint_id);

ScanToolResults new_scan_tool_results();

// Set one `scannerReads` entry to a text; nothing happens when the record has
// no `scannerReads` object. An existing entry keeps its place.
void set_scanner_read(Json& record, std::string_view entry, std::string text);
void set_scanner_read_str(Json& record, std::string_view entry, std::string_view text);
// The entry's text, or "" when it is missing or not a text.
std::string get_scanner_read(const Json& record, std::string_view entry);

// A failure message as a `scannerReads` entry stores it: a JSON string literal.
std::string scanner_read_failure_text(std::string_view message);

// Removes `extradata` from every object in the value's `streams` array (the
// stream's last key takes its place); anything else is left alone.
void strip_stream_extradata(Json& value);

}  // namespace vornu
