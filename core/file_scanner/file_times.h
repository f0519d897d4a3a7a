// Sizes and times of a scanned file as its record stores them.
//
// Sizes in mebibytes and times in milliseconds since 1970, all as doubles; a
// file whose metadata cannot be read has size 0, a time before 1970 is 0. The
// creation time is the file system's birth time where it records one, else
// the status-change time. Blocking file-system reads on the calling thread;
// safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/fs_utils.h"

namespace vornu {

// Bytes / 1048576; 0.0 when the metadata cannot be read (nothing is logged).
double file_size_mib(const std::string& path);

double modified_time_ms(std::optional<std::chrono::system_clock::time_point> modified);
double creation_time_ms(const FileMetadata& metadata);

}  // namespace vornu
