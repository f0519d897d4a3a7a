/*
 * Runs a job's checks before its tool starts, each on the Unicode-trimmed path. Every failure
 * comes back as an error text naming the path; none throws. The source check looks the path up,
 * then opens it and checks again.
 */
#include "node/workers/item_files/job_prechecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/cache_clean_utils/job_marker.h"
#include "core/file_name_limit.h"
#include "core/os_error.h"
#include "core/trim_unicode.h"

namespace vornu {

Status ensure_cache_work_dir(const std::string& path) {
    const std::string trimmed = trimmed_unicode(path);
    // A blank path is refused before any folder is made; the trimmed path is what gets created.
    if (trimmed.empty()) return make_error("Transcode task is missing cache work directory");
    std::error_code error;
    std::filesystem::create_directories(trimmed, error);
    if (error) {
        return make_error(fmt::format("Unable to create transcode cache directory {}: {}", trimmed,
                                      error.message()));
    }
    return {};
}

Result<uint64_t> check_source_file_access(const std::string& path, const std::string& label) {
    const std::string trimmed = trimmed_unicode(path);
    if (trimmed.empty()) return make_error(label + " task is missing source file path");
    struct stat info {};
    // stat follows links, so a link to a regular file passes, and the target is what gets opened.
    if (::stat(trimmed.c_str(), &info) != 0) {
        return make_error(fmt::format("{} source file is not accessible: {}: {}", label, trimmed,
                                      os_error_text(errno)));
    }
    const std::string not_a_file = fmt::format("{} source path is not a file: {}", label, trimmed);
    if (!S_ISREG(info.st_mode)) return make_error(not_a_file);

    // Non-blocking, and checked again once open: the path may have been
    // replaced by a FIFO since the look-up above.
    const int fd = ::open(trimmed.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return make_error(fmt::format("{} source file cannot be opened for read access: {}: {}",
                                      label, trimmed, os_error_text(errno)));
    }
    struct stat opened {};
    // The size comes from the opened file, not the first look-up, so it belongs to the file
    // actually checked. A failed fstat counts as "not a file".
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular) return make_error(not_a_file);
    return static_cast<uint64_t>(opened.st_size);
}

Status check_job_info_name_fits(const std::string& path) {
    // Only the last path component counts, in bytes rather than characters. A name whose length
    // plus the suffix equals FILE_NAME_MAX_BYTES still fits; one byte more fails.
    const size_t bytes = file_name_of(path).size() + kJobMarkerSuffix.size();
    if (bytes <= FILE_NAME_MAX_BYTES) return {};
    return make_error(fmt::format(
        "File name too long: the job-info file \"{}{}\" that the node keeps beside the file would "
        "have a name of {} bytes, over the limit of {} bytes for a file name",
        path, kJobMarkerSuffix, bytes, FILE_NAME_MAX_BYTES));
}

}  // namespace vornu
