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
#include "core/file_scanner/scanner_tool_runner.h"

namespace vornu {

Json scan_file(const std::string& file_path, const std::string& db, const std::string& footprint_id,
               ScanSettings settings, IscanTypes scan_types, const ScanContext& context) {
    ScanToolResults results = new_scan_tool_results();
    Json record = build_file_object(db, footprint_id);
    const Logger& logger = context.logger;
    const bool verbose = settings.verboseLogs;

    if (!is_automation_dummy_file(file_path)) {
        // Each runner read's runtime starts while the read before it runs.
        PrestartedRunner exiftool_runner;
        PrestartedRunner mediainfo_runner;
        if (scan_types.exifToolScan) {
            exiftool_runner = start_scanner_tool_runner(context);
        } else if (scan_types.mediaInfoScan) {
            mediainfo_runner = start_scanner_tool_runner(context);
        }

        if (verbose) log_info(logger, fmt::format("Running FFprobe on file \"{}\"", file_path));
        record_ffprobe_result(record, results,
                              run_ffprobe(file_path, settings.ffprobeShowData, context), logger);

        if (scan_types.exifToolScan) {
            if (scan_types.mediaInfoScan) mediainfo_runner = start_scanner_tool_runner(context);
            if (verbose) log_info(logger, "verbose:Running exiftool on file");
            record_exiftool_result(record, results,
                                   run_exif_tool(file_path, context, std::move(exiftool_runner)),
                                   logger);
        }
        if (scan_types.mediaInfoScan) {
            if (verbose) log_info(logger, "verbose:Running mediaInfo on file");
            record_mediainfo_result(record, results,
                                    run_media_info(file_path, context, std::move(mediainfo_runner)),
                                    logger);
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
