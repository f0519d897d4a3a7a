/*
 * Tests the text parsers behind the system usage figures, fed sample contents of the Linux process
 * status, meminfo and stat files, and then reads this machine's own files. Each parser returns an
 * empty optional when a needed line is missing or malformed.
 */
#include "core/proc_info/system_usage.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(SystemUsageParsers, ProcessStatusGivesCurrentAndPeakInBytes) {
    // Sizes are given in kB and multiplied by 1024: 1024 kB becomes 1048576 bytes.
    auto memory = parse_process_status("Name:\tnode\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->current, 1024u * 1024);
    EXPECT_EQ(memory->peak, 2048u * 1024);
    EXPECT_FALSE(parse_process_status("VmRSS:\t1 kB\n"));  // no peak: unreadable
    // The key must match whole, so "VmRSSX" is not taken for VmRSS.
    EXPECT_FALSE(parse_process_status("VmRSSX:\t1 kB\nVmHWM:\t1 kB\n"));
}

TEST(SystemUsageParsers, MeminfoGivesTotalAndAvailable) {
    auto status =
        parse_meminfo("MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    4194304 kB\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->total, 16ull << 30);
    EXPECT_EQ(status->available, 4ull << 30);
    // MemAvailable is required; without it the parse fails.
    EXPECT_FALSE(parse_meminfo("MemTotal: 5 kB\n"));
}

TEST(SystemUsageParsers, ProcStatCountsIowaitAsIdleAndLeavesGuestOut) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    auto times = parse_proc_stat("cpu  100 5 50 1000 20 3 2 1 40 4\ncpu0 1 1 1 1\n");
    ASSERT_TRUE(times);
    // Idle is idle plus iowait, 1000 + 20 = 1020, and total adds the first eight fields, leaving
    // out guest and guest_nice.
    EXPECT_EQ(times->idle, 1020u);
    EXPECT_EQ(times->total, 100u + 5 + 50 + 1000 + 20 + 3 + 2 + 1);
    // Old kernels give only four fields.
    times = parse_proc_stat("cpu 1 2 3 4\n");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->idle, 4u);
    EXPECT_EQ(times->total, 10u);
    // Only the aggregate "cpu" line is read; a per-core line or a non-numeric field fails.
    EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
    EXPECT_FALSE(parse_proc_stat("cpu 1 x 3 4\n"));
}

TEST(SystemUsageParsers, ThisMachineIsReadable) {
    auto memory = read_process_memory();
    auto status = read_memory_status();
    auto times = read_cpu_times();
    ASSERT_TRUE(memory && status && times);
    EXPECT_GT(memory->current, 0u);
    EXPECT_GE(memory->peak, memory->current);
    EXPECT_GE(status->total, status->available);
    EXPECT_GT(times->total, times->idle);
}

}  // namespace
}  // namespace vornu
