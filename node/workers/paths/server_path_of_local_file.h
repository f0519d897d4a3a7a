// A local path of the node as the server sees it: translated back with the
// node's own translators, their two sides swapped. Pure function, any thread.
#pragma once

#include <string>

#include "node/configs/config_handler.h"

namespace vornu {

std::string server_path_of_local_file(const NodeConfig& config, const std::string& local_path);

}  // namespace vornu
