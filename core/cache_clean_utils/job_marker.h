// Job marker files: the "{path}.vornu" file beside a working file that names
// the job the file belongs to, as {"jobId":"..."}.
//
// The worker's local-file check, the call protocol's working-file check and
// the cache cleaner read markers through these. Readers never fail: a missing
// marker is no job id without a log line; a marker that cannot be read or
// parsed is no job id and one ERROR line. Only a regular file (links
// followed, opened without blocking) of at most 1 MiB is read, so a FIFO or a
// device named like a marker never holds the reading thread, and a large stray
// file is not read into memory. Blocking calls on the calling thread; no
// shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace vornu {

inline constexpr std::string_view kJobMarkerSuffix = ".vornu";
inline constexpr uint64_t kJobMarkerMaxBytes = uint64_t{1} << 20;

// A path ending in ".vornu" (case-sensitive) is its own marker; any other
// path gets ".vornu" appended.
std::string job_marker_path(std::string_view path);

// The job id named by the marker of `path`, empty when there is none.
std::string read_job_id_marker(const std::string& path, const Logger& logger);

// The job id held by a marker's text: an object whose "jobId" is a text (other
// keys skipped, a missing one is no id), or an array of at most one text.
// Anything else, trailing characters or a second "jobId" is logged at ERROR
// and gives the empty id.
std::string parse_job_marker(std::string_view text, const Logger& logger);

}  // namespace vornu
