// Restart requests: the end of the server's "restart" command.
//
// A node run from a development tree, or inside a container, ends its process
// with exit code 0 after a 1 s pause (a container's service manager starts it
// again). Any other node hands the restart to the updater process; when that
// hand-over fails, the failure is logged and the node keeps running.
// Runs on the command-action thread and blocks it for the whole request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds RESTART_EXIT_PAUSE{1};

// "Restarting in development mode" outside the production layout, else
// "Restarting in Docker, process will exit and service will restart" when env
// `inContainer` is exactly "true", else none (the updater road).
std::optional<std::string> restart_mode_message(const RuntimePaths& paths);

// What a restart does to the world; tests replace the pause, the exit and the
// updater hand-over.
struct RestartHooks {
    Sleeper sleep = real_sleep;
    ExitProcess exit = exit_process;
    std::function<Status(const RuntimePaths&, const Logger&, const ServerConnection&,
                         const std::string& action)>
        restart_request;
};

RestartHooks default_restart_hooks();

// Returns only after a failed hand-over, which it has logged at ERROR.
void restart_node(const RuntimePaths& paths, const Logger& logger,
                  const ServerConnection& connection,
                  const RestartHooks& hooks = default_restart_hooks());

}  // namespace vornu
