/*
 * Drives sample_system_usage with injected readings so the CPU percentage, memory texts and uptime
 * come out exactly, then checks the real machine and the node's own sampler. A CpuTimeSample
 * carries the last CPU reading between calls: the first call reads twice with a 100 ms pause, and
 * later calls compare one new reading with the stored one. resource_stats_json turns the usage
 * into fixed-decimal texts. The sampler thread count is process-wide, so a start call only adds
 * threads not yet running.
 */
#include "core/proc_info/proc_info_interval.h"

#include <unistd.h>

#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/proc_info/proc_info_tracker.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// A source whose CPU readings come from a list (nothing: the read fails) and
// whose pauses are recorded.
struct InjectedSource {
    // Each CPU read takes the front of this queue; an empty optional or an empty queue makes the
    // read fail.
    std::deque<std::optional<CpuTimes>> cpu;
    // 1610612736 bytes is 1536 MiB current and 1073741824 is 1024 MiB peak; in both cases below,
    // heapTotalMB shows the larger of current and peak.
    std::optional<ProcessMemory> memory = ProcessMemory{1610612736, 1073741824};
    // 16 GiB total with 4 GiB available, so memUsedGB reads 12.0.
    std::optional<MemoryStatus> machine = MemoryStatus{16ull << 30, 4ull << 30};
    std::vector<std::chrono::milliseconds> pauses;

    SystemUsageSource source() {
        SystemUsageSource s;
        s.cpu_times = [this]() -> std::optional<CpuTimes> {
            if (cpu.empty()) return std::nullopt;
            auto next = cpu.front();
            cpu.pop_front();
            return next;
        };
        s.process_memory = [this] { return memory; };
        s.memory_status = [this] { return machine; };
        // Pauses are recorded instead of slept, so the 100 ms wait costs nothing and can be
        // counted.
        s.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        return s;
    }
};

// Returns only cpuPerc; the 1 s uptime plays no part here.
std::string cpu_text(InjectedSource& injected, CpuTimeSample& sample) {
    auto stats = resource_stats_json(sample_system_usage(sample, 1s, injected.source()));
    return stats["os"]["cpuPerc"].get<std::string>();
}

TEST(ResourceStats, FirstCallComparesTwoReadingsAHundredMsApart) {
    struct Case {
        const char* name;
        std::deque<std::optional<CpuTimes>> readings;
        const char* cpu;
        CpuTimeSample after;
    };
    // CpuTimes holds idle then total, and the busy share is the total change minus the idle
    // change, over the total change. For busy quarter, idle rises 75 and total 100, so 25 of 100
    // ticks were busy: 25.00. A first call whose share is exactly zero, or whose total did not
    // move, is expected to read 0.01. One busy tick in 100000 (0.001%) still rounds to 0.00.
    const std::vector<Case> cases = {
        {"busy quarter", {CpuTimes{100, 1000}, CpuTimes{175, 1100}}, "25.00", {true, 175, 1100}},
        {"no busy time", {CpuTimes{100, 1000}, CpuTimes{200, 1100}}, "0.01", {true, 200, 1100}},
        {"total stood still",
         {CpuTimes{100, 1000}, CpuTimes{100, 1000}},
         "0.01",
         {true, 100, 1000}},
        {"tiny share kept",
         {CpuTimes{0, 0}, CpuTimes{99999, 100000}},
         "0.00",
         {true, 99999, 100000}},
        {"second read fails", {CpuTimes{100, 1000}, std::nullopt}, "0.00", {true, 100, 1000}},
        {"first read fails", {std::nullopt}, "0.00", {false, 0, 0}},
    };
    for (const auto& c : cases) {
        InjectedSource injected;
        injected.cpu = c.readings;
        CpuTimeSample sample;
        EXPECT_EQ(cpu_text(injected, sample), c.cpu) << c.name;
        EXPECT_EQ(sample.taken, c.after.taken) << c.name;
        EXPECT_EQ(sample.idleTime, c.after.idleTime) << c.name;
        EXPECT_EQ(sample.totalTime, c.after.totalTime) << c.name;
        // A failed first read returns without pausing, so no pause is recorded then.
        const bool paused = c.readings.front().has_value();
        EXPECT_EQ(injected.pauses, paused ? std::vector<std::chrono::milliseconds>{100ms}
                                          : std::vector<std::chrono::milliseconds>{})
            << c.name;
    }
}

TEST(ResourceStats, LaterCallsCompareWithThePreviousRelay) {
    InjectedSource injected;
    // On later calls a total that did not move gives 0.00, unlike the first call's 0.01. Idle
    // falling by 50 while total rises 100 counts as fully busy.
    injected.cpu = {CpuTimes{100, 1000}, CpuTimes{150, 1100},  // first relay: 50.00
                    CpuTimes{250, 1200},                       // all idle since: 0.00
                    CpuTimes{250, 1200},                       // total stood still: 0.00
                    CpuTimes{200, 1300}};                      // idle went back: 100.00
    CpuTimeSample sample;
    EXPECT_EQ(cpu_text(injected, sample), "50.00");
    EXPECT_EQ(cpu_text(injected, sample), "0.00");
    EXPECT_EQ(cpu_text(injected, sample), "0.00");
    EXPECT_EQ(cpu_text(injected, sample), "100.00");
    EXPECT_EQ(sample.totalTime, 1300u);
    EXPECT_EQ(injected.pauses.size(), 1u);  // only the first relay waits

    // A failed read leaves the sample as it was.
    EXPECT_EQ(cpu_text(injected, sample), "0.00");
    // The queue is empty now, so the read fails and idleTime stays at 200 from the last good
    // reading.
    EXPECT_EQ(sample.idleTime, 200u);
}

TEST(ResourceStats, TextsUseBinaryUnitsAndFixedDecimals) {
    InjectedSource injected;
    // Idle rises 1 of 3 ticks, so 2 of 3 were busy: 66.67 at two decimals.
    injected.cpu = {CpuTimes{0, 0}, CpuTimes{1, 3}};
    CpuTimeSample sample;
    Json stats = resource_stats_json(sample_system_usage(sample, 12s, injected.source()));
    EXPECT_EQ(json_dump_compact(stats),
              R"({"process":{"uptime":12,"heapUsedMB":"1536.0","heapTotalMB":"1536.0"},)"
              R"("os":{"cpuPerc":"66.67","memUsedGB":"12.0","memTotalGB":"16.0"}})");

    // Peak above the current working set; a machine with more available than total.
    injected.memory = ProcessMemory{1048576 * 3 / 2, 1048576 * 5};
    // 1 GiB total with 2 GiB available would give a negative used figure; it is shown as 0.0.
    injected.machine = MemoryStatus{1073741824, 2147483648};
    stats = resource_stats_json(sample_system_usage(sample, 12s, injected.source()));
    EXPECT_EQ(stats["process"]["heapUsedMB"], "1.5");
    EXPECT_EQ(stats["process"]["heapTotalMB"], "5.0");
    EXPECT_EQ(stats["os"]["memUsedGB"], "0.0");
    EXPECT_EQ(stats["os"]["memTotalGB"], "1.0");
}

TEST(ResourceStats, UnreadableFiguresAreZero) {
    InjectedSource injected;
    // With both memory reads failing and the CPU queue empty, every figure falls back to zero
    // text.
    injected.memory.reset();
    injected.machine.reset();
    CpuTimeSample sample;
    Json stats = resource_stats_json(sample_system_usage(sample, 0s, injected.source()));
    EXPECT_EQ(json_dump_compact(stats),
              R"({"process":{"uptime":0,"heapUsedMB":"0.0","heapTotalMB":"0.0"},)"
              R"("os":{"cpuPerc":"0.00","memUsedGB":"0.0","memTotalGB":"0.0"}})");
}

TEST(ResourceStats, UptimeRoundsUpToWholeSeconds) {
    const std::vector<std::pair<std::chrono::nanoseconds, uint64_t>> cases = {
        {0ns, 0}, {1ns, 1}, {12s, 12}, {12001ms, 13}, {-5s, 0}};
    for (const auto& [since, seconds] : cases) {
        InjectedSource injected;
        CpuTimeSample sample;
        EXPECT_EQ(sample_system_usage(sample, since, injected.source()).uptime, seconds)
            << since.count();
    }
}

TEST(ResourceStats, ComputedFromTheRealMachine) {
    CpuTimeSample sample;
    // 2.5 s, plus the time the call takes, rounds up to 3.
    Json stats = compute_resource_stats(std::chrono::steady_clock::now() - 2500ms, sample);
    EXPECT_EQ(stats["process"]["uptime"], 3);
    EXPECT_TRUE(sample.taken);
    EXPECT_NE(stats["process"]["heapUsedMB"], "0.0");
    EXPECT_NE(stats["os"]["memTotalGB"], "0.0");
}

TEST(NodeSampler, OwnRecordNamesTheNodeAndItsParent) {
    sample_node_process();
    auto table = snapshot_process_tracker();
    // The node's own record is keyed by its pid in decimal text.
    const IprocInfo& own = table.at(std::to_string(getpid()));
    EXPECT_EQ(own.filename, own.execPath);
    EXPECT_EQ(own.execPath, own_executable_path());
    EXPECT_EQ(own.ppid, static_cast<uint32_t>(getppid()));
    EXPECT_LE(now_epoch_ms() - own.lastUpdateTime, 1000u);
    EXPECT_GT(own.memory.rss, 0u);
    // Resident memory is expected as heapUsed, with heapTotal at least that figure and external
    // and arrayBuffers left at zero.
    EXPECT_EQ(own.memory.heapUsed, own.memory.rss);
    EXPECT_GE(own.memory.heapTotal, own.memory.rss);
    EXPECT_EQ(own.memory.external, 0u);
    EXPECT_EQ(own.memory.arrayBuffers, 0u);
}

TEST(NodeSampler, PruningThreadStartsOnTheFirstCallThatAsksForIt) {
    // A first call without pruning starts one thread, and the node's own record is in the table
    // right after it returns.
    start_proc_info_sampling(false);
    EXPECT_EQ(proc_info_sampler_thread_count(), 1u);
    EXPECT_TRUE(snapshot_process_tracker().count(std::to_string(getpid())));
    start_proc_info_sampling(false);
    EXPECT_EQ(proc_info_sampler_thread_count(), 1u);
    // Asking for pruning later adds the second thread; repeating either call adds none.
    start_proc_info_sampling(true);
    EXPECT_EQ(proc_info_sampler_thread_count(), 2u);
    start_proc_info_sampling(true);
    EXPECT_EQ(proc_info_sampler_thread_count(), 2u);
}

TEST(NodeSampler, SecondStartWithPruningStartsNothing) {
    // Two threads are expected after a call with pruning, and a repeat adds none.
    start_proc_info_sampling(true);
    EXPECT_EQ(proc_info_sampler_thread_count(), 2u);
    start_proc_info_sampling(true);
    EXPECT_EQ(proc_info_sampler_thread_count(), 2u);
}

}  // namespace
}  // namespace vornu
