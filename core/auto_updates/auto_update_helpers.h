// The file operations the install steps and their checks rest on: path
// probes and assertions, removal of leftovers, whole-file SHA-256 digests,
// and a copy that leaves an identical destination alone.
//
// Errors are one line of text: the operating system's message, or the
// assertion's own ("Path should exist: {}", ...), paths shown with "/".
// Nothing is retried here; the step runner retries. Stateless; any thread,
// calls on different paths do not coordinate.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/result.h"

namespace vornu {

// True when the path's metadata can be read (links followed).
bool path_exists_async(const std::filesystem::path& path);

Status assert_path_exists(const std::filesystem::path& path);
Status assert_path_not_exists(const std::filesystem::path& path);

// Removes a file, a link (as itself) or a folder tree; an absent path, a
// dangling link included, is left as it is.
Status remove_path_if_exists(const std::filesystem::path& path);

// The file's SHA-256 as 64 lower-case hex digits. A file that cannot be read
// gives a 6-character random text, which never equals a digest, after the
// ERROR line "[AutoUpdate] Error reading file for hash check: {}".
std::string hash_file(const std::filesystem::path& path, const Logger& logger);

// "One or both paths do not exist: {}, {}" or "File hashes do not match: {}, {}".
Status assert_files_match(const std::filesystem::path& first, const std::filesystem::path& second,
                          const Logger& logger);

// Copies one regular file unless the destination already holds the same
// bytes. The source is checked first, so a missing source fails without
// touching the destination. The copy is written beside the destination
// under a name beginning "update." and renamed over it, so the destination
// is always either the old file or the whole new one, and a process still
// running the old file keeps it.
Status copy_file_if_changed(const std::filesystem::path& source,
                            const std::filesystem::path& destination, const Logger& logger);

// Six characters drawn from A-Z, a-z and 0-9.
std::string random_alnum_text();

// The needle occurs in the bytes (invalid UTF-8 read as U+FFFD), ASCII
// letters compared without case, every other character exactly.
bool contains_ignore_ascii_case(std::string_view bytes, std::string_view needle);

// A path as log lines and error texts show it: "/" separated, invalid UTF-8 replaced.
std::string shown_path(const std::filesystem::path& path);

}  // namespace vornu
