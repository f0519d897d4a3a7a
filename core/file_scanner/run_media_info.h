// The mediainfo read of a scan: mediainfo's description of the container and
// its tracks, as the scanner tool runner reads it (one runner process per
// read; a scan that also reads exiftool shares one, scan_reads.h), and how
// the scan records the outcome (`mediaInfo` data and `mediaInfoRead`).
//
// An empty path fails at once without starting a runner. Blocks the calling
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

inline constexpr const char* kMediainfoDefaultError = "mediainfo was unable to read the data";
inline constexpr const char* kMediainfoNoFileError = "No file received!";
inline constexpr const char* kMediainfoFailedLine = "Error running MediaInfo 3";

std::string mediainfo_error_text(const Json* error);
Result<Json> read_mediainfo_reply(const Json& reply);

// One runner call asking for mediainfo only, its reply read.
Result<Json> media_info(const std::string& file_path, const ScanContext& context,
                        std::chrono::milliseconds time_limit = kScannerToolTimeLimit);
Result<Json> run_media_info(const std::string& file_path, const ScanContext& context,
                            std::chrono::milliseconds time_limit = kScannerToolTimeLimit);

// The mediainfo tool result and `mediaInfoRead`: "success", or the message as
// a JSON string literal after the ERROR lines "Error running MediaInfo 3" and
// the message.
void record_mediainfo_result(Json& record, ScanToolResults& results, Result<Json> result,
                             const Logger& logger);

}  // namespace vornu
