// Containers read from paths, and the names of the cache files a job writes.
//
// A cache file is named after the source's stem, the marker
// "-VornuCacheFile-" and a random 7-character suffix; a path that already
// carries the marker gets a fresh suffix in place, so the marker stands once
// however often a file passes through the cache. The suffix comes from the
// calling thread's random source: no lock, safe from any thread.
//
// A cache file's name fits CACHE_FILE_NAME_MAX_BYTES: a long stem is cut at a
// UTF-8 character boundary, and the marker, the suffix and the container stay.
// That leaves room for every name the node derives from a working file, up
// to a download's "{name}.temp.vornu", within the 255-byte limit.
#pragma once

#include <string>
#include <string_view>

#include "core/cache_clean_utils/job_marker.h"
#include "core/file_name_limit.h"

namespace vornu {

inline constexpr std::string_view CACHE_FILE_MARKER = "-VornuCacheFile-";
inline constexpr size_t CACHE_FILE_SUFFIX_LENGTH = 7;
inline constexpr size_t CACHE_FILE_NAME_MAX_BYTES =
    FILE_NAME_MAX_BYTES - DOWNLOAD_TEMP_SUFFIX.size() - kJobMarkerSuffix.size();

// The text after the last "." of the path's last segment ("\" counts as
// "/"); "mp4" when that segment has no ".".
std::string container_from_path(std::string_view path);

// The cache file for `file_path` in `cache_folder` with the given container
// (dots removed). A path that carries the marker stays in its own folder and
// `cache_folder` is not used. Either way the file name is shortened to fit.
std::string make_cache_file_name(std::string_view file_path, std::string_view cache_folder,
                                 std::string_view container);

// 7 characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_cache_suffix();

}  // namespace vornu
