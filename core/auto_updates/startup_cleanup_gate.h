// Keeps an update run or a hand-over from overlapping the start-up clean-up.
//
// The clean-up resets the updater tracker and removes archives, unpacking
// folders and staged builds; a run started meanwhile would lose its tracker
// flags and its files. The clean-up holds the gate while it runs; a run
// waits for it, at most 60 s, then writes a WARN line and goes on. Any
// thread.
#pragma once

#include <chrono>

#include "core/logger.h"

namespace vornu {

inline constexpr std::chrono::milliseconds STARTUP_CLEANUP_WAIT_LIMIT{60000};

// Held by the clean-up for its whole run.
class StartupCleanupHold {
  public:
    StartupCleanupHold();
    ~StartupCleanupHold();
    StartupCleanupHold(const StartupCleanupHold&) = delete;
    StartupCleanupHold& operator=(const StartupCleanupHold&) = delete;
};

// Returns at once when no clean-up runs; false when the limit passed.
bool wait_for_startup_cleanup(const Logger& logger,
                              std::chrono::milliseconds limit = STARTUP_CLEANUP_WAIT_LIMIT);

}  // namespace vornu
