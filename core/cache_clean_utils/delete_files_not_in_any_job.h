// The one place where the cache cleaner deletes: an entry (a cache file, a
// marker file or a work folder) whose job is not staged is deleted at the
// third check in a row that finds it so, with its marker when it is a file.
// A single check never deletes anything, so a job briefly missing from the
// server's list keeps its files.
//
// The strike table belongs to the cleaner's thread and lives as long as it;
// only these functions change it. Deletion follows no link: a link is removed
// as a link, and a folder's removal does not follow the links inside it. Runs
// on the calling thread; failures are logged at ERROR and never reach the
// caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/logger.h"

namespace vornu {

// Path -> checks without a staged job since the last check that found one.
using StrikeCounts = std::unordered_map<std::string, uint32_t>;

inline constexpr uint32_t kStrikesToDelete = 3;

enum class StrikeVerdict { Keep, Delete };

// One check of one entry: a staged job resets the count to 0, anything else
// adds one; the third strike answers Delete.
StrikeVerdict update_strike_count(StrikeCounts& strike_counts, const std::string& path,
                                  const std::optional<std::string>& job_id,
                                  const JobIdSet& job_ids);
void forget_strike_count(StrikeCounts& strike_counts, const std::string& path);
// Moves the count of `path`, key and all, from one pass's table to the next.
void carry_strike_count(StrikeCounts& previous, StrikeCounts& next, const std::string& path);

// Deletes one entry and, when it is a file or a link, its marker. A folder
// goes as a tree whose links are removed as links; a link goes as a link (a
// dangling one with one WARN line); an entry already gone is no error.
void delete_cache_entry(const std::string& path, const Logger& logger);

// Checks the entries in order. The job id of an entry comes from its marker,
// or with `job_id_from_folder_name` from the entry's own name (a work
// folder's "vornu-workDir2-{id}"). `verboseLogs` exactly "true" adds one INFO
// line per deletion.
void delete_files_not_in_any_job(const std::vector<std::string>& paths, StrikeCounts& strike_counts,
                                 const JobIdSet& job_ids, const Logger& logger,
                                 bool job_id_from_folder_name);

}  // namespace vornu
