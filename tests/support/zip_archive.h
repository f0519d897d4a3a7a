// Zip archives for tests that serve or unpack plugin archives and builds.
//
// make_zip builds a plain archive in memory; write_zip_archive writes one
// entry by entry with Unix modes, folders, link or device entries and stored
// data (hostile archives included); zip_folder zips a folder tree with the
// modes of its files and folders. Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornu::test {

// The bytes of a zip archive holding `files` (name, content), written with libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

struct ZipEntry {
    std::string name;
    std::string content;
    std::optional<mode_t> unix_mode;  // type and permission bits
    bool folder = false;
    bool stored = false;  // no compression: the bytes lie in the archive as they are
};

// Writes the entries in the given order.
void write_zip_archive(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Every folder and regular file below `folder`, named relative to it (folders
// with a trailing "/"), in name order, each with its mode; `stored` leaves the
// data uncompressed. Links and other entries are not taken.
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive,
                bool stored = false);

}  // namespace vornu::test
