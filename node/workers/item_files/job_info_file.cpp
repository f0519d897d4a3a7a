/*
 * Writes the job-info file beside a working file: the compact JSON from job_info_text, written
 * without following links at the path plus kJobMarkerSuffix.
 */
#include "node/workers/item_files/job_info_file.h"

#include "core/cache_clean_utils/job_marker.h"
#include "core/fd_write.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"

namespace vornu {

std::string job_info_text(const std::string& job_id) {
    Json info = Json::object();
    info["jobId"] = job_id;
    return json_dump_compact(info);
}

Status write_job_info_file(const std::string& path, const Json& job) {
    const std::string job_id = json_get_string(job, "jobId");
    // Blankness is judged after Unicode trimming, so an id of only spaces writes nothing; the
    // untrimmed id and path are the ones written.
    if (trim_unicode_space(job_id).empty() || trim_unicode_space(path).empty()) return {};
    return write_file_no_follow(path + std::string(kJobMarkerSuffix), job_info_text(job_id));
}

}  // namespace vornu
