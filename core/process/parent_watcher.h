// Ending the node when the tray program that started it is gone.
//
// Only when env `executedByTray` is exactly "true": one detached thread per
// process holds a pidfd of the parent (immune to pid reuse) and sleeps on it
// until the parent ends (without pidfds it checks its parent every 5 s); then
// it logs and ends the whole process at once with exit code 0, without any
// orderly shutdown.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/logger.h"

namespace vornu {

// The check period when the system has no pidfds.
inline constexpr std::chrono::milliseconds kParentCheckInterval{5000};

void start_tray_detection(Logger logger);

// The watcher thread's body; never returns.
[[noreturn]] void watch_parent_process(const Logger& logger, uint32_t parent_pid);

}  // namespace vornu
