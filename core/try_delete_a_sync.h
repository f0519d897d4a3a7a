// Deleting a path with one retry, and its existence test.
//
// The scanner deletes its temporary files with this: remove whatever the path
// is; when it is still there, wait 1000 ms and remove it once more as a file.
// Failures are written at ERROR through the Logger and returned. Blocks the
// calling thread for the pause (the sleeper is injectable for tests).
#pragma once

#include <chrono>
#include <string>

#include "core/fs_utils.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

inline constexpr std::chrono::milliseconds kDeleteRetryPause{1000};

Status try_delete_a_sync(const std::string& path, const Logger& logger,
                         const Sleeper& sleep = real_sleep);

}  // namespace vornu
