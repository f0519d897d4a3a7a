// For tests of the priority the node gives its encoders: an ffmpeg that
// encodes until killed, and the nice value of every thread of a process.
#pragma once

#include <sys/types.h>

#include <vector>

#include "core/process/child_process.h"

namespace vornu::test {

// ffmpeg encoding a test pattern in real time on `threads` encoder threads,
// its output and messages thrown away.
SpawnOptions endless_ffmpeg(int threads);

// One value per thread of `pid` (field 19 of each task's stat line).
std::vector<int> thread_nice_values(pid_t pid);

}  // namespace vornu::test
