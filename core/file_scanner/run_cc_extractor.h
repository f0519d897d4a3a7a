// The closed-caption read of a scan: does the file carry closed captions?
//
// Runs ccextractor (its path from the configuration or the assets, its flag
// style probed once per process) on the file and then removes the subtitle
// files the tool may leave beside it: regular files whose names are the
// file's stem followed by "." or "_", contain ".srt" or ".(null)", and were
// created from five seconds before the run until its end. Nothing in a job's
// work folder ("vornu-workDir2") is touched. Blocks the calling thread (about
// a second, plus a one-second retry pause for a file that would not go);
// scans on different threads run side by side.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_context.h"
#include "core/fs_utils.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

// Leftovers created this long before the run started still count as its own.
inline constexpr uint64_t kCaptionCleanupLeadMs = 5000;
// The walk yields once per this many folder entries.
inline constexpr size_t kCaptionCleanupYieldEvery = 100;

// Whether captions were seen, or the read's error message. A run that throws
// is a failed read with the exception's text; the clean-up happens anyway.
Result<bool> run_cc_extractor(const std::string& file_path, const ScanContext& context);

// `hasClosedCaptions` of the tool results and `closedCaptionRead`: "success",
// or the message as a JSON string literal (nothing is logged, the flag stays).
void record_closed_caption_result(Json& record, ScanToolResults& results,
                                  const Result<bool>& result);

// Removes the run's leftovers next to `file_path` created within
// [window_start, window_end] (milliseconds since 1970). Never fails; a file
// that cannot be deleted is logged at ERROR.
void remove_stray_caption_files(const std::string& file_path, u128 window_start, u128 window_end,
                                const Logger& logger, const Sleeper& sleep = real_sleep);

// The entry's creation time (birth time, else status-change time) in
// milliseconds since 1970; 0 before 1970.
u128 metadata_created_ms(const FileMetadata& metadata);

}  // namespace vornu
