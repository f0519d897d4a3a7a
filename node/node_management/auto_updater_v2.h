// The node's entry into an update run for a target version, and the
// restart request's hand-over to the updater.
//
// Each builds its own auto-updater context. A successful hand-over ends the
// process inside the call, so what returns is a run that was refused or
// failed (its error) or ended without restarting (the version check reports
// either), or a restart that did not take place (its caller logs it). Runs on the
// checking thread (the command-action thread for a restart).
#pragma once

#include <optional>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/utils/server_connection.h"

namespace vornu {

// The message of the closed auto-update gate that decides (the container's
// over the environment's), or nothing.
std::optional<std::string> closed_update_gate();

// What a caller may set of an update run; the defaults are production's.
struct UpdateProcessSettings {
    std::string updateServiceUrl;            // empty: the production service
    Sleeper sleeper = real_sleep;            // every pause of the run
    ExitProcess exitProcess = exit_process;  // the end after a hand-over
};

Status run_update_process(const RuntimePaths& paths, const Logger& logger,
                          const ServerConnection& connection, const std::string& targetVersion,
                          const UpdateProcessSettings& settings = {});

// Hands `action` ("restart") to the updater process, which starts the node
// anew; returns only when that did not happen: "Failed to {action}" when the
// hand-over was refused or the updater never signalled, else its error.
// The settings' service address plays no part here.
Status run_restart_request(const RuntimePaths& paths, const Logger& logger,
                           const ServerConnection& connection, const std::string& action,
                           const UpdateProcessSettings& settings = {});

}  // namespace vornu
