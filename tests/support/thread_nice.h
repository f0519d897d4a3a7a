// Reads the nice value of every thread of a process from /proc, for tests
// that check the priority the node gives its encoders.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vornu::test {

// One value per thread of `pid` (field 19 of each task's stat line).
std::vector<int> thread_nice_values(pid_t pid);

}  // namespace vornu::test
