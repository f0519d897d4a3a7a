/*
 * Builds a context for one update run with its own copies of the caller's paths, logger and server
 * connection, a tracker snapshot, and the plain-fetch download limits.
 */
#include "node/auto_updates/auto_updater_context.h"

#include "node/utils/plain_fetch.h"

namespace vornu {

AutoUpdaterContext new_auto_updater(const RuntimePaths& paths, const Logger& logger,
                                    const ServerConnection& connection) {
    AutoUpdaterContext context;
    context.runtimePaths = clone_runtime_paths(paths);
    context.logger = clone_logger(logger);
    context.serverClient = clone_server_connection(connection);
    // The server client's logger is set to a fresh clone of the caller's logger.
    context.serverClient.logger = clone_logger(logger);
    context.trackerCache = get_updater_tracker();
    context.downloadLimits = plain_fetch_limits();
    return context;
}

}  // namespace vornu
