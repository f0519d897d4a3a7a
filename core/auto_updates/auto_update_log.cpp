/*
 * Builds one prefixed line per call and passes it, together with its level name, to write_log.
 */
#include "core/auto_updates/auto_update_log.h"

#include <string>

namespace vornu {

void log_auto_update(const Logger& logger, int level, std::string_view message) {
    const std::string_view levelText = level == 0 ? "INFO" : level == 1 ? "ERROR" : "WARN";
    std::string line = "[AutoUpdate] ";
    line += message;
    write_log(logger, levelText, line);
}

}  // namespace vornu
