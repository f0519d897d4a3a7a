// The node's entry into an update run: download, install and hand-over to
// the updater for a target version.
//
// This build cannot replace itself yet: the run writes why and returns that
// as its error, so a differing node reports it and keeps waiting. Runs on
// the checking thread.
#pragma once

#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr const char* AUTO_UPDATE_UNAVAILABLE = "auto-update is not available in this build";

Status run_update_process(const RuntimePaths& paths, const Logger& logger,
                          const ServerConnection& connection, const std::string& targetVersion);

}  // namespace vornu
