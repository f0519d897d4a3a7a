// Small file-system operations with plain-text errors.
//
// The node's task-style code (scanner, cache cleaner, update steps) reaches
// the file system through these. Each makes its blocking system calls on the
// calling thread; errors come back as the operating system's text, tests of
// existence as a plain false. Stateless, safe from any thread; concurrent
// calls on one path are not coordinated.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vornu {

struct FileMetadata {
    enum class Kind { File, Directory, Symlink, Other };
    Kind kind = Kind::Other;
    uint64_t size = 0;
    uint32_t mode = 0;  // permission bits and type, as st_mode
    std::chrono::system_clock::time_point modified;
    std::chrono::system_clock::time_point accessed;
    std::chrono::system_clock::time_point changed;
    // Birth time where the file system records it.
    std::optional<std::chrono::system_clock::time_point> created;

    bool is_dir() const { return kind == Kind::Directory; }
    bool is_file() const { return kind == Kind::File; }
    bool is_symlink() const { return kind == Kind::Symlink; }
};

// Metadata following symbolic links.
Result<FileMetadata> fs_metadata(const std::string& path);
// Metadata of the path itself (a link is described as a link).
Result<FileMetadata> fs_symlink_metadata(const std::string& path);

// True when fs_metadata succeeds; any failure reads as false.
bool fs_path_exists(const std::string& path);
// The existence test of the delete-with-retry: the same as fs_path_exists.
bool delete_target_exists(const std::string& path);
// True when the path (links followed) is a directory.
bool fs_is_dir(const std::string& path);

// The size the file system reports for the path (links followed); 0 when its
// metadata cannot be read, so a missing file and an empty one both give 0.
uint64_t file_size_or_zero(const std::string& path);

// Removes whatever the path is: a missing path is success, a directory goes
// with everything below it, links are removed as links, never followed. A
// trailing "/" or "/." is dropped first, so a last link goes as a link; a
// path ending in "." or "..", or the root, is refused.
Status fs_remove_any(const std::string& path);

// The names of a directory's entries in the order the system gives them,
// invalid UTF-8 replaced by U+FFFD.
Result<std::vector<std::string>> fs_read_dir_names(const std::string& path);

// The names in an open folder, raw and in byte order: for code that renames
// or copies entries rather than shows them.
Result<std::vector<std::string>> folder_entry_names(int folder);

}  // namespace vornu
