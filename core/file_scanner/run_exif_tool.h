// The exiftool read of a scan: the file's metadata tags, as the scanner tool
// runner reads them (one runner process per read; a scan that also reads
// mediainfo shares one, scan_reads.h), and how the scan records the outcome
// (`meta` data and `exiftoolRead`).
//
// The path goes to the runner unchanged, even when empty. Blocks the calling
// thread until the runner has ended (bounded by the scanner tool call's
// limit); reads on different threads run side by side.
#pragma once

#include <string>

#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_context.h"
#include "core/file_scanner/scanner_tool_runner.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* kExiftoolDefaultError = "exiftool was unable to read the data";

std::string exiftool_error_text(const Json* error);
Result<Json> read_exiftool_reply(const Json& reply);

// One runner call asking for exiftool only, its reply read.
Result<Json> run_exif_tool_sub(const std::string& file_path, const ScanContext& context,
                               std::chrono::milliseconds time_limit = kScannerToolTimeLimit);
Result<Json> run_exif_tool(const std::string& file_path, const ScanContext& context,
                           std::chrono::milliseconds time_limit = kScannerToolTimeLimit);

// The exiftool tool result and `exiftoolRead`: "success", or the message as a
// JSON string literal after an ERROR line with it.
void record_exiftool_result(Json& record, ScanToolResults& results, Result<Json> result,
                            const Logger& logger);

}  // namespace vornu
