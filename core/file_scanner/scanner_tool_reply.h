// Reading the scanner tool runner's answer to one exiftool or mediainfo read.
//
// The runner answers {"exifTool": {...}} or {"mediaInfo": {...}}; each member
// says whether the tool ran (`ok`, only the JSON literal true counts) and, if
// so, its `result` ("success" when `data` holds the tool's output). Every
// other shape is a failed read with a text built from the member's `error`,
// or the tool's default message. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

// The failure text of an optional `error` value: a non-empty text as it is,
// the default message for none or an empty text, else the value's compact JSON.
std::string scanner_tool_error_text(const Json* error, std::string_view default_message);

// The read's data (any JSON; an empty object when the reply had none), or its
// failure text.
Result<Json> read_scanner_tool_reply(const Json& reply, std::string_view member,
                                     std::string_view default_message);

}  // namespace vornu
