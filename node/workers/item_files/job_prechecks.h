// The checks a job makes before its tool runs: the job's work folder in the
// transcode cache exists (or is created), the source is a regular file the
// node can open for reading, and the names the node keeps beside a working
// file fit the file-name limit.
//
// Anything but a regular file after links are followed is refused as a
// source: a FIFO would block the open (and the worker with it) for ever, and
// a device or socket is no media file. The open itself is non-blocking for
// the same reason. Blocking file-system calls on the calling thread; nothing
// is shared.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace vornu {

// Creates the folder and its missing parents; an existing folder is success.
Status ensure_cache_work_dir(const std::string& path);

// The source file's size in bytes, or the reason it cannot be used. `label`
// names the task in the texts ("Transcode", "Healthcheck", "flow").
Result<uint64_t> check_source_file_access(const std::string& path, const std::string& label);

// A working file the node fetches or checks out carries its job-info file
// "{path}.vornu" beside it. The server names the file, so the name cannot be
// shortened: when the job-info file's name would pass FILE_NAME_MAX_BYTES,
// the error names the limit and the file. Text only; touches no file.
Status check_job_info_name_fits(const std::string& path);

}  // namespace vornu
