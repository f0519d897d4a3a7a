// The tool reads of one scan: ffprobe, the scanner tool runner's exiftool and
// mediainfo reads, and the closed-caption read, side by side.
//
// They are independent, so they run at the same time and cost about the
// slowest of them. The exiftool and mediainfo reads share one runner call when
// both are asked for (the runner then runs both tools at once), so one
// runtime start serves both. Each outcome is the one the read would have had
// on its own: the record made from them is the same whether the reads ran
// side by side or one after another (the order kept for tests that show it).
// The runner read runs on the calling thread (which may keep a standby runner
// for it), ffprobe and the caption read each on a thread of its own that also
// starts and reaps its tool. Every thread is joined before the call returns,
// and a read that throws passes its exception to the caller after that; a
// thread that cannot be started leaves its read to the calling thread, after
// the others.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/file_scanner/run_ffprobe.h"
#include "core/file_scanner/scan_context.h"
#include "core/file_scanner/scanner_tool_runner.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

enum class ScanReadOrder { SideBySide, OneAfterAnother };

struct ScanReadPlan {
    ScanReadOrder order = ScanReadOrder::SideBySide;
    std::chrono::milliseconds ffprobe_limit = kFfprobeTimeLimit;
    std::chrono::milliseconds scanner_tool_limit = kScannerToolTimeLimit;
};

// What each read gave; a read not asked for has no outcome.
struct ScanReadOutcomes {
    Result<Json> ffprobe = make_error(kFfprobeStartError);
    std::optional<Result<Json>> exiftool;
    std::optional<Result<Json>> mediainfo;
    std::optional<Result<bool>> closed_captions;
};

// The exiftool and mediainfo reads asked for, through one runner call when
// both are asked for and the path is not empty, else each on its own.
void read_scanner_tools(const std::string& file_path, bool exif_tool_scan, bool media_info_scan,
                        const ScanContext& context, std::chrono::milliseconds time_limit,
                        ScanReadOutcomes& outcomes);

// Runs the reads the scan types ask for (ffprobe always), announcing each
// when verbose: "Running FFprobe on file \"<path>\"", then
// "verbose:Running exiftool on file", "verbose:Running mediaInfo on file"
// and "verbose:Running ccextractor on file".
ScanReadOutcomes run_scan_reads(const std::string& file_path, bool ffprobe_show_data,
                                const IscanTypes& scan_types, bool verbose,
                                const ScanContext& context, const ScanReadPlan& plan = {});

}  // namespace vornu
