// One pass of the cache cleaner over the node's own cache: every entry below
// it is struck or kept, and deleted at its third strike in a row.
//
// The walk reads each folder once. Its entries' paths are the folder's path,
// "/", and the name as read, byte for byte, so a name holding "\" or ".." is
// struck and deleted as itself. A file's job is named by its marker (found in
// the same listing, read once), a marker's by itself; a folder whose name
// holds "vornu-workDir2" is a work folder whose job is the rest of its name:
// it is not entered, and goes whole, its links removed as links. A link is an
// entry of its own (dangling or not) and is never followed. A library's cache
// named like a work folder is entered instead, and whatever a library folder
// guards is left out of the pass. While a job runs, an entry without a job
// whose modification or change time is newer than the given instant is kept
// with no strike: a job may be writing it before its marker exists.
//
// Counts move from the previous pass's table into the next one (keys are
// moved, not copied); what the walk does not list is left behind. Runs on the
// cleaner's thread; failures are logged at ERROR and never reach the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/cache_clean_utils/delete_files_not_in_any_job.h"
#include "core/cache_clean_utils/library_folders.h"
#include "core/logger.h"

namespace vornu {

struct NodeCacheCheck {
    const JobIdSet& job_ids;
    LibraryFolders& library_folders;
    // The library caches' texts through comparable_path.
    const std::unordered_set<std::string>& library_caches;
    // Entries without a job changed after this are kept (set while a job runs).
    std::optional<std::chrono::system_clock::time_point> keep_changed_after;
    StrikeCounts& previous;
    StrikeCounts& next;
    const Logger& logger;
};

void check_node_cache(const std::string& root, NodeCacheCheck& check);

}  // namespace vornu
