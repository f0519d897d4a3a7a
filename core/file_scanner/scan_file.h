// The scan driver: one media file's path into its complete file record.
//
// ffprobe always runs; the exiftool read, the mediainfo read and the
// closed-caption detection run when the scan types ask, one after another in
// that order, and none is skipped because an earlier one failed. A failed
// read is logged and left in the record's `scannerReads`; the scan as such
// never fails. An automation dummy file runs no tool at all. The scanner tool
// runner of the exiftool read is started before ffprobe runs, the one of the
// mediainfo read before the exiftool read (or before ffprobe without one), so
// their runtimes start while the earlier read runs; a runner left unused is
// ended before the scan returns. Blocks the calling thread for the whole scan
// (which also starts those runners, as their reads need); scans on different
// threads run side by side and share only the log and the process tracker.
#pragma once

#include <string>

#include "core/file_scanner/scan_context.h"
#include "core/file_scanner/scan_settings.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"

namespace vornu {

// The `FileObject` of the file at `file_path` (taken exactly as given).
Json scan_file(const std::string& file_path, const std::string& db, const std::string& footprint_id,
               ScanSettings settings, IscanTypes scan_types, const ScanContext& context);

}  // namespace vornu
