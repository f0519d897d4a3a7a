#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vornu {
namespace {

// Resident memory of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(MemoryReturn, OnlyANoteOfALargeBufferMakesTheNextCallTrimAndOnlyOnce) {
    EXPECT_FALSE(return_freed_memory());
    note_large_buffer(LARGE_BUFFER_BYTES - 1);
    EXPECT_FALSE(return_freed_memory());
    note_large_buffer(LARGE_BUFFER_BYTES);
    note_large_buffer(LARGE_BUFFER_BYTES * 3);
    EXPECT_TRUE(return_freed_memory());
    EXPECT_FALSE(return_freed_memory());
}

// Many small blocks freed below one still in use stay with the allocator
// (its heap cannot shrink past the live block); the trim gives their pages back.
TEST(MemoryReturn, FreedSmallBlocksBelowALiveOneGoBackToTheSystem) {
    constexpr std::size_t kBlocks = 10000;
    constexpr std::size_t kBlockBytes = 4000;
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlockBytes]);
        std::fill_n(blocks.back().get(), kBlockBytes, static_cast<char>(i));
    }
    auto live = std::make_unique<char[]>(64);
    live[0] = 1;
    const long full = resident_kib();
    blocks.clear();
    const long freed = resident_kib();

    note_large_buffer(kBlocks * kBlockBytes);
    ASSERT_TRUE(return_freed_memory());
    const long trimmed = resident_kib();
    // About 39 MiB were freed; most of it has to leave, whatever kept it before.
    EXPECT_LT(trimmed, full - 20 * 1024)
        << "full " << full << " KiB, freed " << freed << " KiB, trimmed " << trimmed << " KiB";
    EXPECT_EQ(live[0], 1);
}

}  // namespace
}  // namespace vornu
