// The tray status line: when a tray program started the node (env
// `executedByTray` exactly "true"), the node tells it on standard output
// whether it is processing and whether it is connected to the server.
//
// Called from the start-up thread, the worker check and the socket thread; each
// line is one write under the stdout lock shared with the log's console copy.
#pragma once

#include <optional>

namespace vornu {

// Writes {"isModuleProcessing":..,"isConnectedToServer":..} (each member only
// when given) and a line feed; nothing unless `executedByTray` is "true".
void report_tray_status(std::optional<bool> isModuleProcessing,
                        std::optional<bool> isConnectedToServer);

}  // namespace vornu
