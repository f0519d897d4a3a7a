// The job-info file beside a working file: "{path}.vornu" holding the compact
// JSON {"jobId": <id>}, which ties the file to the job it was fetched or made
// for. The download writes it for every file it fetches; flows on an
// unmapped node have it written beside the files they produce. The cache
// cleaner reads it to keep files that still belong to a job. Plain file
// writes on the calling thread; nothing is shared.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

// {"jobId":"<id>"} with no blank and no line end.
std::string job_info_text(const std::string& job_id);

// Writes "{path}.vornu" for the job's "jobId" text; does nothing (and
// succeeds) when that id or the path is blank. A link at the info path is
// refused rather than followed.
Status write_job_info_file(const std::string& path, const Json& job);

}  // namespace vornu
