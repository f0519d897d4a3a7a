#include "core/cache_clean_utils/delete_files_not_in_any_job.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/cache_clean_utils/job_marker.h"
#include "core/env.h"
#include "core/fs_utils.h"
#include "core/os_error.h"
#include "core/set_imm.h"

namespace vornu {
namespace {

std::string_view last_component(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> entry_job_id(const std::string& path, const Logger& logger,
                                        bool job_id_from_folder_name) {
    // The folder's own name: a cache whose path holds the work-folder mark
    // would otherwise lend its id to every folder in it.
    if (job_id_from_folder_name) return work_folder_job_id(last_component(path));
    std::string id = read_job_id_marker(path, logger);
    if (id.empty()) return std::nullopt;
    return id;
}

// A file or a link, never a folder: the marker beside an entry is a file, and
// whatever took its place must not be removed as a tree.
Status remove_file_entry(const std::string& path) {
    const auto itself = fs_symlink_metadata(path);
    if (itself && itself->is_dir()) return make_error(os_error_text(EISDIR));
    return fs_remove_any(path);
}

}  // namespace

void delete_cache_entry(const std::string& path, const Logger& logger) {
    if (env_equals("verboseLogs", "true")) {
        log_info(logger, fmt::format("Deleting file \"{}\" as it is not in any job", path));
    }
    // The entry's own metadata: a link to a folder is removed as a link, and
    // a dangling link is an entry like any other.
    const auto itself = fs_symlink_metadata(path);
    if (!itself) return;
    if (itself->is_dir()) {
        if (Status removed = fs_remove_any(path); !removed) log_error(logger, removed.error());
        return;
    }
    const bool dangling = itself->is_symlink() && !fs_path_exists(path);
    if (Status removed = remove_file_entry(path); !removed) {
        log_error(logger, removed.error());
        return;
    }
    if (dangling)
        log_warn(logger, fmt::format("Removed dangling link \"{}\" from the cache", path));
    const std::string marker = path + std::string(kJobMarkerSuffix);
    if (!fs_symlink_metadata(marker)) return;
    if (Status removed = remove_file_entry(marker); !removed) log_error(logger, removed.error());
}

void carry_strike_count(StrikeCounts& previous, StrikeCounts& next, const std::string& path) {
    if (auto node = previous.extract(path)) next.insert(std::move(node));
}

StrikeVerdict update_strike_count(StrikeCounts& strike_counts, const std::string& path,
                                  const std::optional<std::string>& job_id,
                                  const JobIdSet& job_ids) {
    if (job_id && job_ids.contains(*job_id)) {
        strike_counts[path] = 0;
        return StrikeVerdict::Keep;
    }
    uint32_t& strikes = strike_counts[path];
    ++strikes;
    return strikes < kStrikesToDelete ? StrikeVerdict::Keep : StrikeVerdict::Delete;
}

void forget_strike_count(StrikeCounts& strike_counts, const std::string& path) {
    strike_counts.erase(path);
}

void delete_files_not_in_any_job(const std::vector<std::string>& paths, StrikeCounts& strike_counts,
                                 const JobIdSet& job_ids, const Logger& logger,
                                 bool job_id_from_folder_name) {
    size_t checked = 0;
    for (const auto& path : paths) {
        if (checked++ % 100 == 0) set_imm();
        const auto job_id = entry_job_id(path, logger, job_id_from_folder_name);
        if (update_strike_count(strike_counts, path, job_id, job_ids) == StrikeVerdict::Keep)
            continue;
        delete_cache_entry(path, logger);
        forget_strike_count(strike_counts, path);
    }
}

}  // namespace vornu
