// The library caches below the node's cache: their stale work folders are
// handed to the deletion routine, everything else in them is only reported.
//
// A library's "cache" text comes from the server, so a text holding a "." or
// ".." segment is never visited (it could climb out of the node's cache while
// still beginning with it), and with an empty root none is. A child counts as
// a work folder when it is itself a folder (not a link to one) and its own
// name holds "vornu-workDir2"; its job id is read from that name. Children
// guarded by a library folder are neither reported nor checked. Children's
// names are taken byte for byte as the disk gives them. Runs on the
// cleaner's thread; never fails.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/cache_clean_utils/delete_files_not_in_any_job.h"
#include "core/cache_clean_utils/library_folders.h"
#include "core/json.h"
#include "core/logger.h"

namespace vornu {

using ReportedPaths = std::unordered_set<std::string>;

// Visits each library cache that begins with `root` (every one with
// `visit_all_caches`), once per cache whatever its trailing separators.
// Returns the work folders it checked. With `node_cache_walked`, the work
// folders of caches below `root` are left out: the walk of the node's own
// cache checks them in the same pass.
std::vector<std::string> check_library_caches(const std::vector<Json>& libraries,
                                              const std::string& root, bool visit_all_caches,
                                              const JobIdSet& job_ids, StrikeCounts& strike_counts,
                                              ReportedPaths& reported_paths, const Logger& logger,
                                              LibraryFolders& library_folders,
                                              bool node_cache_walked = false);

// True when the path holds a "." or ".." segment ("/" and "\" separate).
bool has_dot_segment(std::string_view path);

}  // namespace vornu
