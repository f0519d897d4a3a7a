/*
 * Samples the node's resource figures and keeps the node's own process record fresh.
 * sample_system_usage reads memory and CPU figures through a SystemUsageSource, and
 * compute_resource_stats turns them into text figures. The caller's CpuTimeSample carries the
 * previous CPU reading from one call to the next. start_proc_info_sampling records the node once,
 * then starts a refresh thread and, optionally, a pruning thread, keeping their handles in one
 * process-wide list under its mutex.
 */
#include "core/proc_info/proc_info_interval.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/thread_handler.h"

namespace vornu {
namespace {

// Binary units: 2147483648 bytes show as 2.0 GB.
constexpr double kMB = 1048576.0;
constexpr double kGB = 1073741824.0;

// The busy share between two readings, or nothing when the total did not advance.
std::optional<double> busy_share(uint64_t idle_before, uint64_t total_before, const CpuTimes& now) {
    // Example: idle 800 and total 1000 before, with idle 850 and total 1100 now, give a total
    // delta of 100 and an idle delta of 50, so busy is 50 and the share is 50.0. If idle went
    // backwards, the idle delta counts as 0, which yields 100.
    if (now.total <= total_before) return std::nullopt;
    const uint64_t total_delta = now.total - total_before;
    const uint64_t idle_delta = now.idle > idle_before ? now.idle - idle_before : 0;
    const uint64_t busy = total_delta > idle_delta ? total_delta - idle_delta : 0;
    return static_cast<double>(busy) / static_cast<double>(total_delta) * 100.0;
}

void remember(CpuTimeSample& sample, const CpuTimes& reading) {
    sample.taken = true;
    sample.idleTime = reading.idle;
    sample.totalTime = reading.total;
}

// Each successful reading replaces the sample, so the next call measures from it. A failed reading
// returns 0 and leaves the sample as it was.
double cpu_figure(CpuTimeSample& sample, const SystemUsageSource& source) {
    auto reading = source.cpu_times();
    if (!reading) return 0;
    if (sample.taken) {
        const auto share = busy_share(sample.idleTime, sample.totalTime, *reading);
        // The newer reading is kept even when the total did not advance, in which case the figure
        // is 0.
        remember(sample, *reading);
        return share.value_or(0);
    }
    // The first sample after start has nothing to compare with: take a
    // second reading a moment later. A quiet machine then still reports a
    // small non-zero figure, so the server sees the node measured something.
    remember(sample, *reading);
    // If the second reading fails, the sample already holds the first, so the next call compares
    // against that.
    source.sleep(FIRST_CPU_READING_GAP);
    auto second = source.cpu_times();
    if (!second) return 0;
    const auto share = busy_share(reading->idle, reading->total, *second);
    remember(sample, *second);
    // A total that did not advance, or a zero share, becomes 0.01.
    return share && *share > 0 ? *share : 0.01;
}

// Rounds any part of a second up: 1.5 s gives 2, exactly 2 s gives 2, and zero or negative gives
// 0.
uint64_t uptime_seconds(std::chrono::nanoseconds since_created) {
    if (since_created.count() <= 0) return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_created);
    const bool fraction = since_created != whole;
    return static_cast<uint64_t>(whole.count()) + (fraction ? 1 : 0);
}

struct SamplerThreads {
    std::mutex lock;
    std::vector<ThreadHandle> threads;
};

SamplerThreads& sampler_threads() {
    // Allocated once and never deleted, so the list and its thread handles are not destroyed when
    // static objects are torn down at exit.
    static auto* threads = new SamplerThreads();
    return *threads;
}

// A failed spawn leaves the list unchanged, so a later start_proc_info_sampling call tries to
// start that thread again.
bool start_sampler_thread(SamplerThreads& list, const char* name, std::function<void()> body) {
    auto handle = spawn_thread(name, std::move(body));
    if (!handle) {
        // Without the thread the table simply goes stale; the node runs on.
        std::fprintf(
            stderr, "%s\n",
            fmt::format("Unable to spawn thread proc_info.{}: {}", name, handle.error()).c_str());
        return false;
    }
    list.threads.push_back(std::move(*handle));
    return true;
}

}  // namespace

SystemUsage sample_system_usage(CpuTimeSample& sample, std::chrono::nanoseconds since_created,
                                const SystemUsageSource& source) {
    SystemUsage usage;
    // Each figure is filled only when its reading succeeds; otherwise it stays 0. The heap total
    // is the larger of the peak and the current resident size.
    if (auto memory = source.process_memory()) {
        usage.heapUsedMB = static_cast<double>(memory->current) / kMB;
        usage.heapTotalMB = static_cast<double>(std::max(memory->peak, memory->current)) / kMB;
    }
    if (auto status = source.memory_status()) {
        // Clamped so that an available figure above the total gives 0 used rather than a wrapped
        // value. Example: 8 GiB total and 6 GiB available give 2.0 used.
        const uint64_t used =
            status->total > status->available ? status->total - status->available : 0;
        usage.memUsedGB = static_cast<double>(used) / kGB;
        usage.memTotalGB = static_cast<double>(status->total) / kGB;
    }
    // May pause for FIRST_CPU_READING_GAP on the first call, and replaces the sample whenever a
    // reading succeeds.
    usage.cpuPerc = cpu_figure(sample, source);
    usage.uptime = uptime_seconds(since_created);
    return usage;
}

Json resource_stats_json(const SystemUsage& usage) {
    Json process = Json::object();
    process["uptime"] = usage.uptime;
    // Figures become fixed-point texts, with one decimal for memory and two for CPU, so the 0.01
    // floor shows as "0.01".
    process["heapUsedMB"] = fmt::format("{:.1f}", usage.heapUsedMB);
    process["heapTotalMB"] = fmt::format("{:.1f}", usage.heapTotalMB);
    Json os = Json::object();
    os["cpuPerc"] = fmt::format("{:.2f}", usage.cpuPerc);
    os["memUsedGB"] = fmt::format("{:.1f}", usage.memUsedGB);
    os["memTotalGB"] = fmt::format("{:.1f}", usage.memTotalGB);
    Json stats = Json::object();
    stats["process"] = std::move(process);
    stats["os"] = std::move(os);
    return stats;
}

Json compute_resource_stats(std::chrono::steady_clock::time_point created, CpuTimeSample& sample,
                            const SystemUsageSource& source) {
    // Any standard exception while sampling or formatting yields an empty object instead of
    // partial statistics.
    try {
        const auto since = std::chrono::steady_clock::now() - created;
        return resource_stats_json(sample_system_usage(
            sample, std::chrono::duration_cast<std::chrono::nanoseconds>(since), source));
    } catch (const std::exception&) {
        return Json::object();
    }
}

void sample_node_process() {
    IprocInfo info;
    // The node's own record uses its executable for both path fields. external and arrayBuffers
    // stay 0, and all memory figures stay 0 when the status file cannot be read.
    info.execPath = own_executable_path();
    info.filename = info.execPath;
    info.pid = static_cast<uint32_t>(::getpid());
    info.ppid = static_cast<uint32_t>(::getppid());
    info.lastUpdateTime = now_epoch_ms();
    if (auto memory = read_process_memory()) {
        info.memory.rss = memory->current;
        info.memory.heapTotal = std::max(memory->peak, memory->current);
        info.memory.heapUsed = memory->current;
    }
    store_proc_info(std::move(info));
}

void run_node_sample_loop(std::chrono::milliseconds period) {
    for (;;) {
        // Sleeps before each step, so the first refresh comes one period after the thread starts;
        // start_proc_info_sampling writes the initial record.
        std::this_thread::sleep_for(period);
        sample_node_process();
    }
}

void run_process_prune_loop(std::chrono::milliseconds period) {
    for (;;) {
        std::this_thread::sleep_for(period);
        prune_exited_processes();
    }
}

void start_proc_info_sampling(bool prune) {
    SamplerThreads& list = sampler_threads();
    // The lock is held across the spawns, so concurrent first calls cannot both start a thread.
    std::lock_guard guard(list.lock);
    // The thread count doubles as the state: an empty list means the sampler has not been started
    // yet.
    if (list.threads.empty()) {
        sample_node_process();
        start_sampler_thread(list, "vornu-proc-info-sampler",
                             [] { run_node_sample_loop(NODE_SAMPLE_PERIOD); });
    }
    // Exactly one handle means the sampler runs and the pruner does not. If the sampler failed to
    // spawn, the pruner is not started in this call either.
    if (prune && list.threads.size() == 1) {
        start_sampler_thread(list, "vornu-proc-info-pruner",
                             [] { run_process_prune_loop(PROCESS_PRUNE_PERIOD); });
    }
}

size_t proc_info_sampler_thread_count() {
    SamplerThreads& list = sampler_threads();
    std::lock_guard guard(list.lock);
    return list.threads.size();
}

}  // namespace vornu
