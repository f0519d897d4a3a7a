// Copies of regular files and folder trees into new names, for moves that
// cross file systems: the promotion of a new build and the plugin swap.
//
// A copy is always made under a name that did not exist yet (the caller
// renames it into place), holds the bytes and permission bits of its source,
// and below the starting entry follows no link. Modes are applied last, so a
// read-only file or folder is still filled. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vornu {

// Copies a regular file (a link at `source` is followed) into a new file at
// `target`. Errors are the operating system's text.
Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The same, by names relative to open folders; a link at `from` is refused.
Status copy_regular_file_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to);

// Copies the folder `from` with everything below it into the new folder `to`.
// Only folders and regular files are copied: on anything else the copy stops
// with EINVAL's text and `unsupported` gets the entry's path relative to
// `from` ("a/b"). What was copied before a failure stays for the caller.
Status copy_folder_tree_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                           std::string& unsupported);

}  // namespace vornu
