// Making a job's working file present on the node. The download and the
// job-marker checks come with the worker loop; until then every call answers
// that the service is not available yet, so callers fail cleanly.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

using WorkerStatusCallback = std::function<void(const Json&)>;

inline constexpr const char* kEnsureLocalJobFileUnavailable =
    "ensure_local_job_file is not available yet on this node";

Status ensure_local_job_file(const ServerConnection& connection, const NodeConfig& config,
                             const Logger& logger, const std::string& file_path,
                             const std::string& original_id, const std::string& node_id,
                             const std::string& worker_id, const Json& job,
                             const std::string& server_path, const WorkerStatusCallback& on_status);

}  // namespace vornu
