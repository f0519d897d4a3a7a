// The scan driver: one media file's path into its complete file record.
//
// ffprobe always runs; the exiftool read, the mediainfo read and the
// closed-caption detection run when the scan types ask. The first three run
// side by side (scan_reads.h) and the record is assembled from the outcomes
// in that fixed order, so it is the same as if they had run one after another;
// none is skipped because another failed. A failed read is logged and left in
// the record's `scannerReads`; the scan as such never fails. An automation
// dummy file runs no tool at all. Blocks the calling thread for the whole
// scan; every helper thread and tool of the scan has ended when it returns.
// Scans on different threads run side by side and share only the log and
// the process tracker.
#pragma once

#include <string>

#include "core/file_scanner/scan_context.h"
#include "core/file_scanner/scan_reads.h"
#include "core/file_scanner/scan_settings.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"

namespace vornu {

// The `FileObject` of the file at `file_path` (taken exactly as given).
Json scan_file(const std::string& file_path, const std::string& db, const std::string& footprint_id,
               ScanSettings settings, IscanTypes scan_types, const ScanContext& context,
               const ScanReadPlan& plan = {});

}  // namespace vornu
