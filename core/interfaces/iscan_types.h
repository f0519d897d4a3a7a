// IscanTypes: which optional scans of a media file run (mediainfo, exiftool,
// closed captions), plus further flags carried along.
//
// Read from the server's scan command, built by the job pipelines and obeyed
// by the file scanner. The reader gives the record or the first fault's error
// text. Plain value, no state: safe from any thread.
#pragma once

#include <map>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct IscanTypes {
    bool mediaInfoScan = false;
    bool exifToolScan = false;
    bool closedCaptionScan = false;
    std::map<std::string, bool> extra;  // further flags; their order is not kept
};

Result<IscanTypes> deserialize_scan_types(const Json& value);
Json serialize_scan_types(const IscanTypes& types);

}  // namespace vornu
