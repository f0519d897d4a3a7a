/*
 * Builds the tray status object from only the values given, so an absent value is left out rather
 * than sent as false, and writes it as one compact JSON line.
 */
#include "core/tray_status.h"

#include "core/console.h"
#include "core/env.h"
#include "core/json.h"

namespace vornu {

void report_tray_status(std::optional<bool> isModuleProcessing,
                        std::optional<bool> isConnectedToServer) {
    if (!env_equals("executedByTray", "true")) return;
    Json status = Json::object();
    if (isModuleProcessing) status["isModuleProcessing"] = *isModuleProcessing;
    if (isConnectedToServer) status["isConnectedToServer"] = *isConnectedToServer;
    console_write(json_dump_compact(status) + "\n");
}

}  // namespace vornu
