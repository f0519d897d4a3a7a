/*
 * Scans the test clip through the worker entry with every read switched on, then checks one JSON
 * pointer per read in the scanned record. Each ScannerCheck pairs a scanner read's name, a pointer
 * into the record, the value expected there and its pass and fail lines. check_passes needs both a
 * successful read status and the expected value. Throughout, a true return means failure.
 */
#include "core/file_scanner/scanner_self_test.h"

#include <fmt/format.h>

#include <utility>

#include "core/env.h"
#include "core/env_flags.h"
#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_individual_file.h"
#include "core/file_scanner/scan_settings.h"
#include "core/file_scanner/scanner_tool_paths.h"
#include "core/norm_join_path.h"
#include "core/utf8.h"

namespace vornu {
namespace {

struct ScannerCheck {
    const char* read_key;
    const char* pointer;
    Json expected;
    const char* pass_line;
    // Holds one "{}" that is filled with the read's status text when the check fails.
    const char* fail_line;
};

// Only a value of the expected JSON type and the same bytes passes.
bool pointer_holds(const Json& record, const char* pointer, const Json& expected) {
    try {
        // A malformed pointer throws from the constructor, and contains or at can throw on a path
        // that does not fit the record; in either case the check fails instead of ending the
        // self-test.
        const Json::json_pointer at(pointer);
        if (!record.contains(at)) return false;
        const Json& found = record.at(at);
        // The type test matters for numbers: nlohmann's == treats 1 and 1.0 as equal, while here
        // an integer never matches a float expectation.
        return found.type() == expected.type() && found == expected;
    } catch (const Json::exception&) {
        return false;
    }
}

bool check_passes(const Json& record, const ScannerCheck& check) {
    return get_scanner_read(record, check.read_key) == kReadSuccess &&
           pointer_holds(record, check.pointer, check.expected);
}

}  // namespace

bool closed_captions_expected() {
    if (in_container()) return true;
    const std::string platform = platform_arch_folder();
    return platform == "win32_x64" || platform == "linux_x64";
}

bool check_scanner_test_record(const Json& record, const Logger& logger) {
    const ScannerCheck checks[] = {
        {"ffProbeRead", "/ffProbeData/streams/0/codec_name", "h264",
         "Scanner test 1: FFprobe working", "Scanner test 1: FFprobe not working:{}"},
        {"exiftoolRead", "/meta/ImageSize", "1920x1080", "Scanner test 2: Exiftool working",
         "Scanner test 2: Exiftool not working:{}"},
        {"mediaInfoRead", "/mediaInfo/track/0/Format", "Matroska",
         "Scanner test 3: Mediainfo working", "Scanner test 3: Mediainfo not working:{}"},
    };
    bool failed = false;
    for (const ScannerCheck& check : checks) {
        if (check_passes(record, check)) {
            log_info(logger, check.pass_line);
        } else {
            // fmt::runtime is needed because the format text comes from the table at run time, not
            // from a compile-time literal.
            log_error(logger, fmt::format(fmt::runtime(check.fail_line),
                                          get_scanner_read(record, check.read_key)));
            failed = true;
        }
    }

    const bool expected = closed_captions_expected();
    const ScannerCheck captions{"closedCaptionRead", "/hasClosedCaptions", true,
                                "Scanner test 4: CCExtractor working", ""};
    if (check_passes(record, captions)) {
        log_info(logger, captions.pass_line);
    } else {
        log_warn(logger,
                 fmt::format("Scanner test 4: CCExtractor not working:{} {}",
                             get_scanner_read(record, captions.read_key), kCcextractorNote));
        // Outside test runs, or where captions are not expected, a caption failure is only the
        // warning above.
        if (env_equals("runTests", "true") && expected) failed = true;
    }
    return failed;
}

bool run_scanner_tests(ScanContext context) {
    const Logger& logger = context.logger;
    log_info(logger, kScannerTestsStart);
    log_info(logger, fmt::format("ffprobePath:\"{}\"", resolve_ffprobe_path(context)));
    log_info(logger, fmt::format("ccextractorPath:\"{}\"", resolve_ccextractor_path(context)));

    const std::string app_root = to_utf8_lossy(context.paths.appRootDir.string());
    const std::string test_file = norm_join_path({app_root, kScannerTestFile});
    Json request = Json::object();
    request["_id"] = test_file;
    request["file"] = test_file;
    request["DB"] = "856fgjhgg8ttt";
    request["footprintId"] = "randomId";
    IscanTypes scan_types;
    scan_types.mediaInfoScan = true;
    scan_types.exifToolScan = true;
    scan_types.closedCaptionScan = true;

    log_info(logger, "Scanner test: Scanning file start");
    auto scanned = scan_individual_file(std::move(request), scan_settings_for_self_test(),
                                        std::move(scan_types), context);
    // scan_individual_file fails only when the record lacks a text "file", which the request above
    // always sets; this branch still reports failure and writes the closing line.
    if (!scanned) {
        log_error(logger, fmt::format("Scanner test: Scanning file failed: {}", scanned.error()));
        log_info(logger, kScannerTestsEnd);
        return true;
    }
    log_info(logger, "Scanner test: Scanning file end");
    const bool failed = check_scanner_test_record(*scanned, logger);
    log_info(logger, kScannerTestsEnd);
    return failed;
}

}  // namespace vornu
