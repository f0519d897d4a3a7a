// The worker scan entry: scans the file that a request record names.
//
// Workers (through their blocking wrapper), the server's scan command and the
// scanner self-test scan through here. The record is only read: its "file"
// (required text), "DB" and "footprintId" (texts, else empty); nothing else
// of it reaches the scan's fresh record. Blocks the calling thread for the
// scan; calls on different threads run side by side.
#pragma once

#include <string>
#include <string_view>

#include "core/file_scanner/scan_context.h"
#include "core/file_scanner/scan_settings.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

// The text under `key` (an empty text included), else "file.<key> is required".
Result<std::string> file_field_text(const Json& record, std::string_view key);

// The scanned `FileObject`, or "file.file is required" before anything is
// started or logged.
Result<Json> scan_individual_file(Json record, ScanSettings settings, IscanTypes scan_types,
                                  const ScanContext& context);

}  // namespace vornu
