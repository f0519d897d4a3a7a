#include "node/cache_clean/cache_clean.h"

#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include "core/cache_clean_utils/cache_entry_names.h"
#include "core/get_all_files_in_dir.h"
#include "node/workers/crud_trans_dbn.h"

namespace vornu {
namespace {

constexpr const char* kStagedCollection = "StagedJSONDB";
constexpr const char* kLibraryCollection = "LibrarySettingsJSONDB";

// Counts of paths this pass did not list are dropped: an entry that comes
// back later starts again from no strikes, and the table stays as large as
// the caches.
void keep_counts_of(StrikeCounts& strike_counts,
                    std::initializer_list<const std::vector<std::string>*> listed) {
    std::unordered_set<std::string_view> names;
    for (const auto* paths : listed)
        names.insert(paths->begin(), paths->end());
    std::erase_if(strike_counts, [&](const auto& entry) { return !names.contains(entry.first); });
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
    // A running job keeps its files even when the server's list leaves it out.
    if (context.running_job_ids) {
        for (auto& id : context.running_job_ids())
            job_ids.insert(std::move(id));
    }
    clean_node_caches(context.config.unmappedNodeCache, *libraries, job_ids, state, context.logger);
    return {};
}

void clean_node_caches(const std::string& root, const std::vector<Json>& libraries,
                       const JobIdSet& job_ids, CacheCleanerState& state, const Logger& logger) {
    LibraryFolders library_folders(libraries);
    std::vector<std::string> files;
    std::vector<std::string> markers;
    {
        std::vector<std::string> entries;
        for (auto& path : collect_names_except_work_dir2(get_all_files_in_dir(root, logger)))
            if (!library_folders.guards(path)) entries.push_back(std::move(path));
        files = collect_names_without_job_info_suffix(entries);
        markers = collect_job_info_file_names(entries);
    }
    delete_files_not_in_any_job(files, state.strike_counts, job_ids, logger, false);
    delete_files_not_in_any_job(markers, state.strike_counts, job_ids, logger, false);

    const auto work_folders =
        check_library_caches(libraries, root, false, job_ids, state.strike_counts,
                             state.reported_paths, logger, library_folders);
    keep_counts_of(state.strike_counts, {&files, &markers, &work_folders});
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
