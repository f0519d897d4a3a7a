// Two checks that flows run on an unmapped node, whose produced files the
// server cannot see: a flow's output is uploaded under the server's name,
// and a file a flow produced outside the job's work folder gets a job-info
// file so the cache cleaner keeps it while the job runs. Both do nothing on
// a mapped node. Blocking file and network calls on the calling thread;
// `stop_requested` (a worker's kill or cancel) ends the upload within a
// moment.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

Status check_unmapped_flow_output(const ServerConnection& connection, const NodeConfig& config,
                                  const std::string& worker_id, const std::string& server_path,
                                  const std::string& local_path,
                                  const std::function<bool()>& stop_requested = {});

// Appends a line to `problems` when the job-info file cannot be written.
void check_unmapped_file_job_info(const NodeConfig& config, const Json& job,
                                  const std::string& reference_path, const std::string& path,
                                  std::string& problems);

}  // namespace vornu
