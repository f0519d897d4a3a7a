/*
 * Pure name helpers for the cache cleaner, working on paths and JSON without touching the disk.
 */
#include "core/cache_clean_utils/cache_entry_names.h"

namespace vornu {
namespace {

constexpr std::string_view kWorkDirPrefix = "vornu-workDir2-";

}  // namespace

std::optional<std::string> work_folder_job_id(std::string_view name) {
    // The mark may sit anywhere in the name: "x-vornu-workDir2-abc" gives "abc", while
    // "vornu-workDir2-" and "vornu-workDir2" give nothing.
    const size_t found = name.find(kWorkDirPrefix);
    if (found == std::string_view::npos || found + kWorkDirPrefix.size() == name.size())
        return std::nullopt;
    return std::string(name.substr(found + kWorkDirPrefix.size()));
}

JobIdSet collect_staged_job_ids(const std::vector<Json>& staged_items) {
    JobIdSet ids;
    for (const Json& item : staged_items) {
        // Non-object items, items without an object "job" and non-string "jobId" values are
        // skipped; repeated ids collapse into one entry.
        if (!item.is_object()) continue;
        const auto job = item.find("job");
        if (job == item.end() || !job->is_object()) continue;
        const auto id = job->find("jobId");
        if (id != job->end() && id->is_string()) ids.insert(id->get<std::string>());
    }
    return ids;
}

std::vector<std::string> collect_record_names(const std::vector<LibraryCacheEntry>& records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& record : records)
        names.push_back(record.path);
    return names;
}

std::vector<const LibraryCacheEntry*> collect_names_not_in_set(
    const std::vector<LibraryCacheEntry>& records, const std::unordered_set<std::string>& names) {
    std::vector<const LibraryCacheEntry*> kept;
    // The pointers point into `records`, so they are valid only while that vector lives unchanged.
    for (const auto& record : records)
        if (!names.contains(record.path)) kept.push_back(&record);
    return kept;
}

}  // namespace vornu
