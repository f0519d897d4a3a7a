// The start-up check that the node paths of the path translators can be
// reached.
//
// Logs one checking line before its thread starts, then, on an unnamed
// detached thread, a success or error line per non-empty node path in order.
// The results change nothing else: an unreachable path is only reported.
#pragma once

#include <string>
#include <vector>

#include "core/logger.h"
#include "node/configs/config_handler.h"

namespace vornu {

// Starts the check of the configuration's non-empty node paths; nothing when
// there is none. A thread that cannot be started throws "failed to spawn thread".
void start_path_translator_check(const NodeConfig& config, const Logger& logger);

// The thread body: the first path's check, then the checking line and check
// of each further path.
void run_path_translator_check(const std::vector<std::string>& node_paths, const Logger& logger);

// Logs whether the path's file-system metadata can be read.
void check_translator_node_path(const std::string& node_path, const Logger& logger);

}  // namespace vornu
