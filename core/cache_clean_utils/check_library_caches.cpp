/*
 * Lists the direct children of each library cache that is to be visited, splits them into work
 * folders and other leftovers, reports the leftovers and hands the work folders to
 * delete_files_not_in_any_job. Caches are listed once per text after trailing separators are
 * stripped, and child paths once each. Reports go only to paths not yet in reported_paths, which
 * the caller keeps across passes, so each leftover is warned about once.
 */
#include "core/cache_clean_utils/check_library_caches.h"

#include <optional>

#include <fmt/format.h>

#include "core/fs_utils.h"
#include "core/get_all_files_in_dir.h"
#include "core/json_access.h"
#include "core/set_imm.h"

namespace vornu {
namespace {

// "/cache//" and "/cache" become the same key; "/" becomes the empty string.
std::string without_trailing_separators(std::string text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// A dot segment or an empty cache text is refused even with visit_all_caches.
bool visits(const std::string& cache, const std::string& root, bool visit_all_caches) {
    if (cache.empty() || has_dot_segment(cache)) return false;
    if (visit_all_caches) return true;
    return !root.empty() && cache.starts_with(root);
}

// The direct children of every visited cache, each path once.
std::vector<LibraryCacheEntry> list_library_caches(const std::vector<Json>& libraries,
                                                   const std::string& root, bool visit_all_caches,
                                                   const Logger& logger) {
    std::vector<LibraryCacheEntry> records;
    std::unordered_set<std::string> visited_caches;
    std::unordered_set<std::string> collected;
    size_t counted = 0;
    for (const Json& library : libraries) {
        // Called on the first library and after every 100 more.
        if (counted++ % 100 == 0) set_imm();
        const std::string cache = json_get_opt_string(library, "cache").value_or("");
        if (!visits(cache, root, visit_all_caches)) continue;
        // Only the first library naming a cache is listed; its unstripped text and its "_id" and
        // "name" go into the records.
        if (!visited_caches.insert(without_trailing_separators(cache)).second) continue;
        // A missing cache is skipped silently; a cache that cannot be listed is logged at ERROR
        // and skipped.
        if (!fs_path_exists(cache)) continue;
        auto entries = list_dir_entries(cache, logger);
        if (!entries) {
            log_error(logger, entries.error());
            continue;
        }
        const std::string id = json_get_opt_string(library, "_id").value_or("");
        const std::string name = json_get_opt_string(library, "name").value_or("");
        for (const auto& child : *entries) {
            std::string path = fmt::format("{}/{}", cache, child.name);
            // The same path from two cache texts is recorded once, under the first library.
            if (!collected.insert(path).second) continue;
            records.push_back({std::move(path), cache, id, name});
        }
    }
    return records;
}

bool is_work_folder(const LibraryCacheEntry& record) {
    // Skips the cache text and the "/" that list_library_caches put between it and the child's
    // name.
    const std::string_view child = std::string_view(record.path).substr(record.cache.size() + 1);
    if (child.find(kWorkDirMark) == std::string_view::npos) return false;
    // Metadata of the entry itself, so a link to a folder, or an entry whose metadata cannot be
    // read, counts as a leftover rather than a work folder.
    const auto itself = fs_symlink_metadata(record.path);
    return itself && itself->is_dir();
}

void report_leftovers(const std::vector<LibraryCacheEntry>& leftovers,
                      ReportedPaths& reported_paths, const Logger& logger) {
    const auto fresh = collect_names_not_in_set(leftovers, reported_paths);
    if (fresh.empty()) return;
    log_warn(logger,
             "The following folders/files exist in the transcode cache that are not used "
             "by Vornu:");
    // Records of one cache are consecutive, so each cache's heading is printed once before its
    // paths.
    std::optional<std::string> last_heading;
    for (const LibraryCacheEntry* record : fresh) {
        std::string heading =
            fmt::format("In library \"{}\" ({}) | cache: \"{}\":", record->libraryName,
                        record->libraryId, record->cache);
        if (heading != last_heading) {
            log_warn(logger, heading);
            last_heading = std::move(heading);
        }
        log_warn(logger, fmt::format("\"{}\"", record->path));
        reported_paths.insert(record->path);
    }
}

}  // namespace

// Segments are split on both separators, so "a/../b", "a\.\b" and "/x/." hold one, while "a..b"
// does not.
bool has_dot_segment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        // After the last segment, end + 1 passes the size and the loop ends.
        start = end + 1;
    }
    return false;
}

std::vector<std::string> check_library_caches(const std::vector<Json>& libraries,
                                              const std::string& root, bool visit_all_caches,
                                              const JobIdSet& job_ids, StrikeCounts& strike_counts,
                                              ReportedPaths& reported_paths, const Logger& logger,
                                              LibraryFolders& library_folders,
                                              bool node_cache_walked) {
    std::vector<LibraryCacheEntry> leftovers;
    std::vector<std::string> work_folders;
    // Only needed, and so only computed, when the node's cache was walked.
    const std::string walked_root = node_cache_walked ? comparable_path(root) : std::string();
    std::string last_cache;
    std::string comparable_cache;
    for (auto& record : list_library_caches(libraries, root, visit_all_caches, logger)) {
        // Records of one cache are consecutive, so comparable_path runs once per cache, not once
        // per child.
        if (record.cache != last_cache) {
            last_cache = record.cache;
            comparable_cache = comparable_path(record.cache);
        }
        const std::string_view child =
            std::string_view(record.path).substr(record.cache.size() + 1);
        // Guarded children are neither reported nor checked for deletion.
        if (library_folders.guards_entry(record.cache, child)) continue;
        if (is_work_folder(record)) {
            // The walk of the node's cache has checked this one already.
            if (node_cache_walked && path_inside_or_equal(comparable_cache, walked_root)) continue;
            work_folders.push_back(record.path);
        } else {
            leftovers.push_back(std::move(record));
        }
    }
    // Leftovers are reported before any work folder is deleted.
    report_leftovers(leftovers, reported_paths, logger);
    delete_files_not_in_any_job(work_folders, strike_counts, job_ids, logger, true);
    // Only the work folders handed to the deletion routine are returned, not those skipped because
    // the node's walk covers them.
    return work_folders;
}

}  // namespace vornu
