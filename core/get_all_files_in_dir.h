// Lists every file below a folder, at any depth, depth first, and one folder's
// entries with their kinds.
//
// The cache cleaner walks its cache folders with these. A listed path is the
// folder's path as given, "/", and the entry's name byte for byte: a name
// read from the disk is never normalised or re-encoded (on Linux "\" and
// ".." inside a name are ordinary characters, and invalid UTF-8 is a valid
// name). The kind comes from the listing itself, or from the entry's own
// metadata where the file system does not say; an entry whose metadata cannot
// be read is logged at ERROR (the error's text alone) and skipped, and
// unreadable folders are skipped quietly. A symbolic link is listed as
// itself, never followed (a dangling one too), so the walk stays below its
// start and always ends (the start itself may be a link and is read). The
// walk yields every hundred entries of a folder. Runs on the calling thread;
// no shared state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/result.h"
#include "core/set_imm.h"

namespace vornu {

struct ListedEntry {
    enum class Kind { File, Directory, Symlink, Other };
    std::string name;
    Kind kind = Kind::Other;
};

// The entries of one folder ("." and ".." left out) in the system's order.
Result<std::vector<ListedEntry>> list_dir_entries(const std::string& dir, const Logger& logger);

std::vector<std::string> get_all_files_in_dir(const std::string& dir, const Logger& logger);

// Appends to `files` and returns it; `yield_step` runs before entries 1, 101, 201 ...
std::vector<std::string> get_all_files_in_dir(const std::string& dir,
                                              std::vector<std::string> files, const Logger& logger,
                                              const std::function<void()>& yield_step = set_imm);

}  // namespace vornu
