// The server version check: the node works only for a server of its own version.
//
// Before start-up goes on, before every socket connection and right after
// each connect, the node asks the server for its version and loops until the
// versions (and, when both are known, the build dates) match. Between passes
// it waits (failed pass or differing version), hands over to the update run,
// or ends the process (HTTP 409, closed auto-update gate).
// Threads: runs on the calling thread (main, socket client or socket event
// thread) and blocks it for as long as the loop runs. The guard lets one check
// run at a time: a second caller returns at once. The run-state lock is held
// only for short steps, never during requests or waits, and always before the
// updater tracker's lock.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/prep_auto_update.h"
#include "node/utils/server_connection.h"

namespace vornu {

// The only entry: refuses (with success) while a check, an update run or a
// restart is under way; otherwise runs check_server_version.
Status run_version_check_guarded(const ServerConnection& connection, const NodeConfig& config,
                                 const RuntimePaths& paths, const Logger& logger,
                                 const RunStateHandle& runState,
                                 const VersionCheckHooks& hooks = {});

// Passes until the versions match; then success.
Status check_server_version(const ServerConnection& connection, const NodeConfig& config,
                            const RuntimePaths& paths, const Logger& logger,
                            const RunStateHandle& runState, const VersionCheckHooks& hooks = {});

}  // namespace vornu
