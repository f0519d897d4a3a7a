// How the cache cleaner tells which job a cache entry belongs to, by name:
// work folders carry their job id after "vornu-workDir2-", the staged items
// name the jobs in use, and the library caches' records are sorted into
// those already reported and the rest. Comparisons are byte-exact and
// case-sensitive. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace vornu {

// Anywhere in a path, the mark of a work folder (with or without a job id).
inline constexpr std::string_view kWorkDirMark = "vornu-workDir2";

using JobIdSet = std::unordered_set<std::string>;

// One direct child of a library cache: its path ("{cache}/{name}"), the
// library's cache text as read, its "_id" and its "name" (empty when absent).
struct LibraryCacheEntry {
    std::string path;
    std::string cache;
    std::string libraryId;
    std::string libraryName;
};

// The job id of a work folder named `name` as read from the disk: everything
// after the first "vornu-workDir2-", byte for byte ("\" is part of a name),
// or nothing when there is none or it is empty.
std::optional<std::string> work_folder_job_id(std::string_view name);

// The texts at "/job/jobId" of the staged items.
JobIdSet collect_staged_job_ids(const std::vector<Json>& staged_items);

std::vector<std::string> collect_record_names(const std::vector<LibraryCacheEntry>& records);
// The records whose path is not in `names`; all of them when `names` is empty.
std::vector<const LibraryCacheEntry*> collect_names_not_in_set(
    const std::vector<LibraryCacheEntry>& records, const std::unordered_set<std::string>& names);

}  // namespace vornu
