// The closed-caption read of a scan: does the file carry closed captions?
//
// Runs ccextractor (its path from the configuration or the assets, its flag
// style probed once per process) on the file and then removes the subtitle
// files the tool left beside it. A leftover's name is the file's stem, then
// "." or "_", and holds ".srt" or ".(null)"; the folder is the file's own, its
// bytes as they are, and names are compared and deleted as listed. Such names
// are listed, with their files' device and inode, before the tool starts:
// afterwards only a regular file that was not there then (neither its name
// nor its file) and was created from five seconds before the run until its
// end is removed, so a subtitle that is there before the run stays whatever
// happens to it meanwhile. Nothing in a job's work folder ("vornu-workDir2")
// is touched. Blocks the calling thread (about a second, plus a one-second
// retry pause for a file that would not go); scans on different threads run
// side by side.
#pragma once

#include <set>
#include <string>
#include <unordered_set>
#include <utility>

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

// What a leftover's name finds beside the file before the run.
struct CaptionNamesBefore {
    std::string folder;  // empty: nothing is ever removed
    std::string stem;
    std::unordered_set<std::string> names;
    std::set<std::pair<uint64_t, uint64_t>> files;  // device and inode
};

// Lists the folder of `file_path`. A path without a folder, a work folder,
// an empty stem or a folder that cannot be listed gives nothing to remove.
CaptionNamesBefore list_caption_names_before(const std::string& file_path, const Logger& logger);

// Removes the run's leftovers: new since `before`, created within
// [window_start, window_end] (milliseconds since 1970). Never fails; a file
// that cannot be deleted is logged at ERROR.
void remove_stray_caption_files(const CaptionNamesBefore& before, u128 window_start,
                                u128 window_end, const Logger& logger,
                                const Sleeper& sleep = real_sleep);

// The entry's creation time (birth time, else status-change time) in
// milliseconds since 1970; 0 before 1970.
u128 metadata_created_ms(const FileMetadata& metadata);

}  // namespace vornu
