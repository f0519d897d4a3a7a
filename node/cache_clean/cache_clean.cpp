#include "node/cache_clean/cache_clean.h"

#include <unordered_map>
#include <unordered_set>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/cache_clean_utils/check_node_cache.h"
#include "core/json_access.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

constexpr const char* kStagedCollection = "StagedJSONDB";
constexpr const char* kLibraryCollection = "LibrarySettingsJSONDB";

// File times are taken from a coarser clock than the wall clock, and some file
// systems keep them to the second or two.
constexpr std::chrono::seconds kFileTimeSlack{2};

// Notes when each running job was first seen and answers the earliest instant
// at which one of them may have started: the last read that did not list it
// (or the beginning of time when no read did).
std::optional<WallTime> oldest_running_start(const std::vector<std::string>& running,
                                             CacheCleanerState& state, WallTime now) {
    std::unordered_map<std::string, WallTime> since;
    for (const auto& id : running) {
        const auto seen = state.running_since.find(id);
        since[id] = seen != state.running_since.end()
                        ? seen->second
                        : state.last_running_read.value_or(WallTime::min());
    }
    state.running_since = std::move(since);
    state.last_running_read = now;
    std::optional<WallTime> oldest;
    for (const auto& [id, start] : state.running_since)
        if (!oldest || start < *oldest) oldest = start;
    return oldest;
}

}  // namespace

Status clean_unmapped_node_cache(const CacheCleanerContext& context, CacheCleanerState& state) {
    auto staged = crud_get_all(context.connection, context.config, kStagedCollection);
    if (!staged) return Error{staged.error()};
    if (!elapsed_at_most_600s(state.last_staged_activity, staged->size(), context.now)) return {};

    // Read before anything is deleted: a library whose folder lies in the
    // cache keeps its files, and a failed read deletes nothing.
    auto libraries = crud_get_all(context.connection, context.config, kLibraryCollection);
    if (!libraries) return Error{libraries.error()};

    JobIdSet job_ids = collect_staged_job_ids(*staged);
    // A running job keeps its files even when the server's list leaves it out,
    // and what it may be writing before its marker exists.
    const WallTime now = context.wall_now();
    std::vector<std::string> running;
    if (context.running_job_ids) running = context.running_job_ids();
    std::optional<WallTime> keep_changed_after = oldest_running_start(running, state, now);
    if (keep_changed_after && *keep_changed_after != WallTime::min())
        *keep_changed_after -= kFileTimeSlack;
    for (auto& id : running)
        job_ids.insert(std::move(id));
    clean_node_caches(context.config.unmappedNodeCache, *libraries, job_ids, state, context.logger,
                      keep_changed_after);
    return {};
}

void clean_node_caches(const std::string& root, const std::vector<Json>& libraries,
                       const JobIdSet& job_ids, CacheCleanerState& state, const Logger& logger,
                       std::optional<WallTime> keep_changed_after) {
    LibraryFolders library_folders(libraries);
    // The library caches first: their work folders outside the node's cache
    // are counted in the previous table, then carried over.
    const auto work_folders =
        check_library_caches(libraries, root, false, job_ids, state.strike_counts,
                             state.reported_paths, logger, library_folders, !root.empty());
    StrikeCounts next;
    next.reserve(state.strike_counts.size());
    for (const auto& path : work_folders)
        carry_strike_count(state.strike_counts, next, path);
    if (!root.empty()) {
        std::unordered_set<std::string> library_caches;
        for (const Json& library : libraries) {
            if (auto cache = json_get_opt_string(library, "cache"); cache && !cache->empty())
                library_caches.insert(comparable_path(*cache));
        }
        NodeCacheCheck check{
            job_ids, library_folders, library_caches, keep_changed_after, state.strike_counts,
            next,    logger};
        check_node_cache(root, check);
    }
    // What this pass did not list starts again from no strikes if it comes back.
    state.strike_counts = std::move(next);
}

void run_unmapped_cache_cleaner(const CacheCleanerContext& context) {
    CacheCleanerState state;
    state.last_staged_activity = context.now();
    for (;;) {
        if (Status pass = clean_unmapped_node_cache(context, state); !pass)
            log_error(context.logger, pass.error());
        context.sleep(CACHE_CLEANER_PAUSE);
    }
}

}  // namespace vornu
