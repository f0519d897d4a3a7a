// The one way the auto-update code writes its log lines.
//
// Every line of the update check, run, restart and clean-up carries the prefix
// "[AutoUpdate] " so a reader can follow an update in the node's log. Level
// codes: 0 INFO, 1 ERROR, anything else WARN. Any thread; the Logger
// serialises the writes.
#pragma once

#include <string_view>

#include "core/logger.h"

namespace vornu {

void log_auto_update(const Logger& logger, int level, std::string_view message);

}  // namespace vornu
