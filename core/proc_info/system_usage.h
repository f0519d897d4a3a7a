// The operating system's figures behind the node's resource statistics:
// the node process's memory (/proc/self/status VmRSS and VmHWM), the machine's
// memory (/proc/meminfo MemTotal and MemAvailable) and the machine's
// accumulated CPU times (/proc/stat, all processors together).
//
// Each reader gives nothing when its source cannot be read or parsed; the
// parsers take the file's text so tests can feed their own. Stateless and
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornu {

struct ProcessMemory {
    uint64_t current = 0;  // resident set now, bytes
    uint64_t peak = 0;     // highest resident set so far, bytes
};

struct MemoryStatus {
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes
};

// Accumulated times in clock ticks since boot. `total` counts every state of
// every processor (idle included); `idle` is idle plus I/O wait.
struct CpuTimes {
    uint64_t idle = 0;
    uint64_t total = 0;
};

std::optional<ProcessMemory> parse_process_status(std::string_view text);
std::optional<MemoryStatus> parse_meminfo(std::string_view text);
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

std::optional<ProcessMemory> read_process_memory();
std::optional<MemoryStatus> read_memory_status();
std::optional<CpuTimes> read_cpu_times();

}  // namespace vornu
