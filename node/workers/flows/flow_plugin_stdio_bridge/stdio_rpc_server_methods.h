// Runner calls that reach beyond the session: the server's database, package
// installs, file scans, any server endpoint under "api/", and the job's
// working file. Each runs on its request's thread and blocks it until the
// service answers; the entry points are declared in stdio_rpc_dispatch.h.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/logger.h"

namespace vornu {

struct NodeConfig;

// The request path of an endpoint named by the runner: leading "/" removed;
// kept when it starts with "api/", else leading "v2/" removed and "api/v2/"
// put in front.
std::string axios_middleware_path(std::string_view endpoint);

// Whether the working file was already usable on the node for this job,
// looked at before anything changes it. A job marker that cannot be read is
// logged at ERROR and names no job.
bool working_file_usable(const NodeConfig& config, const std::string& file_path,
                         const std::string& original_id, const Json& job, const Logger& logger);

// The original library file's `_id`, else its `file` (empty when neither is a text).
std::string original_file_id(const Json& original_library_file);

}  // namespace vornu
