// The blocking monitor: notices when the whole process has stalled.
//
// Started only when env `debugBlocking` holds any non-empty text. A detached
// thread "vornu-event-loop-monitor" sleeps 100 ms at a time; a wake-up that
// comes 500 ms or more late means the process (its scheduling, the machine, a
// suspend) was held up, and one WARN line with the monitor's stack trace is
// written. It shares nothing with the rest of the node but the Logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/logger.h"

namespace vornu {

inline constexpr std::chrono::milliseconds kMonitorTick{100};
inline constexpr std::chrono::milliseconds kMonitorWarnLateness{500};

// The lateness in whole milliseconds when a tick that took `elapsed` must be
// reported, else nothing.
std::optional<uint64_t> blocked_lateness_ms(std::chrono::nanoseconds elapsed);

void start_blocking_monitor(const Logger& logger);

}  // namespace vornu
