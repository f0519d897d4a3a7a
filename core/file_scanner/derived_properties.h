// The properties a scan derives once its reads are done: the record's path
// names, container, sizes, bit rate, duration, first video stream and its
// resolution class, timestamps, medium and codec names.
//
// Three stages in a fixed order: composition (the path and the reads go in),
// then `extract_data` when the ffprobe read did not fail or the failure
// branch when it did, then `complete_file_object`. Keys that exist keep their
// place; `duration` or `scanLog` is appended. Nothing here fails: missing or
// malformed inputs give fixed values. Blocking file-system reads on the
// calling thread; safe from any thread.
#pragma once

#include <string>

#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_settings.h"
#include "core/json.h"
#include "core/logger.h"

namespace vornu {

inline constexpr const char* kFfprobeFailedScanLog =
    "FFprobe was unable to extract data from this file. It is likely that the file is corrupt "
    "else FFprobe can't handle this file.";

// `_id`, `file`, `fileNameWithoutExtension`, then the reads' data and the caption flag.
void compose_file_object(Json& record, const std::string& path, ScanToolResults& results);

// `container`, `file_size`, `bit_rate`, `duration`; for video also
// `videoStreamIndex` and `video_resolution`. Verbose INFO lines when asked.
void extract_data(Json& record, const std::string& path, const ScanSettings& settings,
                  const Logger& logger);

// `container`, `file_size` and `scanLog` after a failed ffprobe read.
void apply_ffprobe_failure(Json& record, const std::string& path);

// `oldSize`, `lastPluginDetails`, `createdAt`, `statSync`, `fileMedium` and the codec names.
void complete_file_object(Json& record, const std::string& path);

// The three stages in order, choosing the branch by the ffprobe status.
void derive_file_properties(Json& record, const std::string& path, ScanToolResults results,
                            const ScanSettings& settings, const Logger& logger);

}  // namespace vornu
