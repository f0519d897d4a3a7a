// The process-information sampler and the node's resource statistics.
//
// The sampler keeps the node's own record in PROCESS_TRACKER fresh: started
// once at node start, one thread refreshes it every 1000 ms and a second
// prunes ended processes from the table every 60000 ms; both run until the
// process ends. The resource statistics (`IresStats`) of every node relay are
// computed on the heartbeat's thread while it holds the run-state lock, which
// also guards the CPU-time sample they read and replace; the first call after
// start takes two CPU readings 100 ms apart.
//
// The operating system is reached through a SystemUsageSource so tests can
// inject readings and the pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/json.h"
#include "core/proc_info/system_usage.h"
#include "core/sleeper.h"

namespace vornu {

inline constexpr std::chrono::milliseconds NODE_SAMPLE_PERIOD{1000};
inline constexpr std::chrono::milliseconds PROCESS_PRUNE_PERIOD{60000};
inline constexpr std::chrono::milliseconds FIRST_CPU_READING_GAP{100};

// The previous CPU reading, kept in the node's run state between relays.
struct CpuTimeSample {
    bool taken = false;
    uint64_t idleTime = 0;
    uint64_t totalTime = 0;
};

struct SystemUsageSource {
    std::function<std::optional<CpuTimes>()> cpu_times = read_cpu_times;
    std::function<std::optional<ProcessMemory>()> process_memory = read_process_memory;
    std::function<std::optional<MemoryStatus>()> memory_status = read_memory_status;
    Sleeper sleep = real_sleep;
};

// The six figures of IresStats before they become texts.
struct SystemUsage {
    double heapUsedMB = 0;
    double heapTotalMB = 0;
    double cpuPerc = 0;
    double memUsedGB = 0;
    double memTotalGB = 0;
    uint64_t uptime = 0;  // whole seconds, rounded up
};

// Reads the figures and replaces the CPU sample with the newest reading.
SystemUsage sample_system_usage(CpuTimeSample& sample, std::chrono::nanoseconds since_created,
                                const SystemUsageSource& source = {});

// {"process": {uptime, heapUsedMB, heapTotalMB}, "os": {cpuPerc, memUsedGB,
// memTotalGB}}; the figures are fixed-point texts (MB = 2^20, GB = 2^30).
Json resource_stats_json(const SystemUsage& usage);

// The IresStats of a run state created at `created`.
Json compute_resource_stats(std::chrono::steady_clock::time_point created, CpuTimeSample& sample,
                            const SystemUsageSource& source = {});

// Stores the node's own record (pid, parent, executable, memory) in the table.
void sample_node_process();

// Starts the sampler thread on the first call and the pruning thread on the
// first call with `prune` true; later calls start nothing.
void start_proc_info_sampling(bool prune);

// How many sampler threads have been started (0, 1 or 2).
size_t proc_info_sampler_thread_count();

// Thread bodies: forever sleep the period, then do one step.
[[noreturn]] void run_node_sample_loop(std::chrono::milliseconds period);
[[noreturn]] void run_process_prune_loop(std::chrono::milliseconds period);

}  // namespace vornu
