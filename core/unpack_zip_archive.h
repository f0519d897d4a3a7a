// Unpacking a zip archive into a folder: the plugins archive from the server
// (into a fresh folder that is swapped in afterwards) and, later, a
// downloaded build of the node.
//
// Entries are checked before anything of them is written: names that are
// absolute, carry a drive letter or a backslash, or climb out through ".."
// are refused, as are symbolic links and device or other special entries;
// every such refusal reads "invalid Zip archive: ...". Folders and files are
// created below the destination without following symbolic links that may
// already lie there, files get their Unix mode masked to 0755 with the
// owner always allowed to write (the next unpack rewrites them), and every
// entry's CRC is checked as it is read. The first failure stops the unpack;
// what was written before stays. Holds no shared state; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vornu {

// Error texts: the operating system's text for I/O failures, "invalid Zip
// archive: {reason}" for a damaged or refused archive, "unsupported Zip
// archive: {reason}" for one the reader cannot handle.
Status unpack_zip_archive(const std::filesystem::path& archive,
                          const std::filesystem::path& destination);
// The same unpack; when one entry fails, `failed_entry` gets its name as the
// archive holds it (empty for a failure of the archive as a whole).
Status unpack_zip_archive(const std::filesystem::path& archive,
                          const std::filesystem::path& destination, std::string& failed_entry);

// The unpack as a task that owns its two paths, for a thread of its own.
struct UnpackZipArchiveTask {
    std::filesystem::path archive;
    std::filesystem::path destination;

    Status operator()() const { return unpack_zip_archive(archive, destination); }
};

}  // namespace vornu
