// The ffprobe read of a scan: ffprobe's JSON description of a file's
// container and streams, and how the scan records it.
//
// ffprobe runs as a child with /dev/null as input, registered with the
// process tracker while it runs. The run is judged only by what it printed
// (standard output then standard error, as one text): exactly one JSON value,
// not an empty object. The exit status is never looked at. A run that does
// not end within the time limit is killed with its descendants (never the
// node's own process group) and the read fails. Blocks the calling thread;
// reads on different threads run side by side.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/file_scanner/file_object.h"
#include "core/file_scanner/scan_context.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

// Long enough for any healthy probe, short enough that a hung ffprobe does
// not hold a worker for hours.
inline constexpr std::chrono::milliseconds kFfprobeTimeLimit = std::chrono::minutes(10);

inline constexpr const char* kFfprobeStartError =
    "FFprobe encountered a silent error while extracting data";

// "-v quiet -print_format json -show_format -show_streams", "-show_data"
// when asked, then the file path exactly as given.
std::vector<std::string> ffprobe_arguments(const std::string& file_path, bool ffprobe_show_data);

// ffprobe's parsed output with `extradata` removed from its streams, or the error.
Result<Json> run_ffprobe(const std::string& file_path, bool ffprobe_show_data,
                         const ScanContext& context,
                         std::chrono::milliseconds time_limit = kFfprobeTimeLimit);

// Records the read: the ffprobe tool result and `ffProbeRead` ("success", or
// the message as a JSON string literal after a WARN line with it).
void record_ffprobe_result(Json& record, ScanToolResults& results, Result<Json> result,
                           const Logger& logger);

}  // namespace vornu
