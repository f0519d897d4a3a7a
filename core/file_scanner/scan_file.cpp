/*
 * Builds one file's record. scan_file starts from a fresh record and empty tool results, runs the
 * planned reads unless the path is an automation dummy, and records each read that produced an
 * outcome. It then derives the record's properties from the collected results.
 */
#include "core/file_scanner/scan_file.h"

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
               ScanSettings settings, IscanTypes scan_types, const ScanContext& context,
               const ScanReadPlan& plan) {
    ScanToolResults results = new_scan_tool_results();
    Json record = build_file_object(db, footprint_id);
    const Logger& logger = context.logger;

    // A dummy file skips every read but still goes through derive_file_properties with the empty
    // results.
    if (!is_automation_dummy_file(file_path)) {
        ScanReadOutcomes reads = run_scan_reads(file_path, settings.ffprobeShowData, scan_types,
                                                settings.verboseLogs, context, plan);
        // Recorded in the reads' fixed order, however they ran.
        record_ffprobe_result(record, results, std::move(reads.ffprobe), logger);
        // Only the ffprobe outcome is always present; the other three are optional and are
        // recorded only when a read produced them.
        if (reads.exiftool) {
            record_exiftool_result(record, results, std::move(*reads.exiftool), logger);
        }
        if (reads.mediainfo) {
            record_mediainfo_result(record, results, std::move(*reads.mediainfo), logger);
        }
        if (reads.closed_captions) {
            record_closed_caption_result(record, results, *reads.closed_captions);
        }
    }

    // The results are moved in here, so they must not be used after this call.
    derive_file_properties(record, file_path, std::move(results), settings, logger);
    return record;
}

}  // namespace vornu
