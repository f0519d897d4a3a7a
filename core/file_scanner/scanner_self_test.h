// The scanner self-test: at every start the node scans the test clip of its
// application tree with every read switched on and logs whether each of the
// four reads (ffprobe, exiftool, mediainfo, closed captions) works.
//
// A failing ffprobe, exiftool or mediainfo read is an ERROR and fails the
// self-test; a failing caption read is a WARN, and fails it only when
// `runTests` is "true" and captions are expected on this machine. The
// start-up checks call it on their own thread; it blocks that thread for the
// scan and writes only log lines.
#pragma once

#include <string>

#include "core/file_scanner/scan_context.h"
#include "core/json.h"
#include "core/logger.h"

namespace vornu {

inline constexpr const char* kScannerTestFile = "assets/app/testfiles/h264-CC.mkv";
inline constexpr const char* kScannerTestsStart =
    "---------------Scanner tests start----------------";
inline constexpr const char* kScannerTestsEnd = "---------------Scanner tests end----------------";
inline constexpr const char* kCcextractorNote =
    "\nCCExtractor is only used to detect closed captions in video files. If you are not "
    "needing to detect closed captions, you can ignore this message.";

// Inside a container, or on a platform whose tools include ccextractor.
bool closed_captions_expected();

// The four checks on a scanned record, one line each; true when one failed
// in a way that counts.
bool check_scanner_test_record(const Json& record, const Logger& logger);

// The whole self-test; true when it failed.
bool run_scanner_tests(ScanContext context);

}  // namespace vornu
