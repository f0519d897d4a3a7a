/*
 * Implements the unmapped-node checks: a flow output whose server path differs from its local path
 * must exist locally and is then uploaded, and a produced file outside the skipped paths gets a
 * job-info file written for the job.
 */
#include "node/workers/flows/unmapped_flow_checks.h"

#include <sys/stat.h>

#include "node/workers/item_files/job_info_file.h"
#include "node/workers/item_files/upload_file_to_server.h"

namespace vornu {

Status check_unmapped_flow_output(const ServerConnection& connection, const NodeConfig& config,
                                  const std::string& worker_id, const std::string& server_path,
                                  const std::string& local_path,
                                  const std::function<bool()>& stop_requested) {
    // A mapped node, or identical path texts, needs no upload.
    if (config.nodeType != "unmapped" || server_path == local_path) return {};
    struct stat info {};
    // stat only tests that the local file is there before uploading; any stat failure gives this
    // error.
    if (::stat(local_path.c_str(), &info) != 0)
        return make_error("Unmapped flow output is not available on the node: " + local_path);
    return upload_file_to_server(connection, config, local_path, server_path, config.nodeID,
                                 worker_id, "", 5, real_sleep, stop_requested);
}

void check_unmapped_file_job_info(const NodeConfig& config, const Json& job,
                                  const std::string& reference_path, const std::string& path,
                                  std::string& problems) {
    // Paths containing "vornu-workDir2" are skipped like the reference path; a failed write is
    // only recorded in `problems` and does not stop the caller.
    if (config.nodeType != "unmapped" || path == reference_path ||
        path.find("vornu-workDir2") != std::string::npos)
        return;
    if (Status written = write_job_info_file(path, job); !written) {
        problems += "Unable to write unmapped flow ownership info for " + path + ": " +
                    written.error() + "\n";
    }
}

}  // namespace vornu
