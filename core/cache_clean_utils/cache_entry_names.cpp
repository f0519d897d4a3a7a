#include "core/cache_clean_utils/cache_entry_names.h"

#include "core/cache_clean_utils/job_marker.h"

namespace vornu {
namespace {

constexpr std::string_view kWorkDirPrefix = "vornu-workDir2-";

template <class Keep>
std::vector<std::string> collect_if(const std::vector<std::string>& names, Keep keep) {
    std::vector<std::string> kept;
    for (const auto& name : names)
        if (keep(name)) kept.push_back(name);
    return kept;
}

}  // namespace

std::optional<std::string> job_id_from_work_dir_path(std::string_view path) {
    const size_t found = path.find(kWorkDirPrefix);
    if (found == std::string_view::npos) return std::nullopt;
    const std::string_view rest = path.substr(found + kWorkDirPrefix.size());
    const std::string_view id = rest.substr(0, rest.find_first_of("/\\"));
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

JobIdSet collect_staged_job_ids(const std::vector<Json>& staged_items) {
    JobIdSet ids;
    for (const Json& item : staged_items) {
        if (!item.is_object()) continue;
        const auto job = item.find("job");
        if (job == item.end() || !job->is_object()) continue;
        const auto id = job->find("jobId");
        if (id != job->end() && id->is_string()) ids.insert(id->get<std::string>());
    }
    return ids;
}

std::vector<std::string> collect_names_except_work_dir2(const std::vector<std::string>& names) {
    return collect_if(names, [](const std::string& name) {
        return name.find(kWorkDirMark) == std::string::npos;
    });
}

std::vector<std::string> collect_names_without_job_info_suffix(
    const std::vector<std::string>& names) {
    return collect_if(names,
                      [](const std::string& name) { return !name.ends_with(kJobMarkerSuffix); });
}

std::vector<std::string> collect_job_info_file_names(const std::vector<std::string>& names) {
    return collect_if(names,
                      [](const std::string& name) { return name.ends_with(kJobMarkerSuffix); });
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
    for (const auto& record : records)
        if (!names.contains(record.path)) kept.push_back(&record);
    return kept;
}

}  // namespace vornu
