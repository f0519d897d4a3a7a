// The node's entry into an update run: download, install and hand-over to
// the updater for a target version; and the restart request's hand-over to
// the updater.
//
// This build cannot replace itself yet: the run writes why and returns that
// as its error, so a differing node reports it and keeps waiting; a restart
// request returns the same error, which its caller logs, and the node keeps
// running. Runs on the checking thread (the command-action thread for a
// restart).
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

// Hands `action` ("restart") to the updater process, which would start the
// node anew and end this process; here always an error.
Status run_restart_request(const RuntimePaths& paths, const Logger& logger,
                           const ServerConnection& connection, const std::string& action);

}  // namespace vornu
