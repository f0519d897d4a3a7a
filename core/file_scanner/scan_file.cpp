#include "core/file_scanner/scan_file.h"

#include <fmt/format.h>

#include <utility>

#include "core/file_scanner/derived_properties.h"
#include "core/file_scanner/file_object.h"
#include "core/file_scanner/file_scanner_utils.h"
#include "core/file_scanner/run_cc_extractor.h"
#include "core/file_scanner/run_exif_tool.h"
#include "core/file_scanner/run_ffprobe.h"
#include "core/file_scanner/run_media_info.h"

namespace vornu {

Json scan_file(const std::string& file_path, const std::string& db, const std::string& footprint_id,
               ScanSettings settings, IscanTypes scan_types, const ScanContext& context) {
    ScanToolResults results = new_scan_tool_results();
    Json record = build_file_object(db, footprint_id);
    const Logger& logger = context.logger;
    const bool verbose = settings.verboseLogs;

    if (!is_automation_dummy_file(file_path)) {
        if (verbose) log_info(logger, fmt::format("Running FFprobe on file \"{}\"", file_path));
        record_ffprobe_result(record, results,
                              run_ffprobe(file_path, settings.ffprobeShowData, context), logger);

        if (scan_types.exifToolScan) {
            if (verbose) log_info(logger, "verbose:Running exiftool on file");
            record_exiftool_result(record, results, run_exif_tool(file_path, context), logger);
        }
        if (scan_types.mediaInfoScan) {
            if (verbose) log_info(logger, "verbose:Running mediaInfo on file");
            record_mediainfo_result(record, results, run_media_info(file_path, context), logger);
        }
        if (scan_types.closedCaptionScan) {
            if (verbose) log_info(logger, "verbose:Running ccextractor on file");
            record_closed_caption_result(record, results, run_cc_extractor(file_path, context));
        }
    }

    derive_file_properties(record, file_path, std::move(results), settings, logger);
    return record;
}

}  // namespace vornu
