/*
 * Checks that epoch_ms_at and epoch_ms_u128_at turn a system_clock time into whole milliseconds
 * since 1970. Fractions are dropped and any earlier time gives 0.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace vornu {
namespace {

using std::chrono::system_clock;

TEST(Clock, MillisecondsSinceTheEpochAtGivenTimes) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(epoch_ms_at(epoch), 0u);
    EXPECT_EQ(epoch_ms_at(epoch + microseconds{1999}), 1u);  // fractions dropped
    EXPECT_EQ(epoch_ms_at(epoch - milliseconds{1}), 0u);     // clock before 1970
    EXPECT_EQ(epoch_ms_at(epoch - microseconds{1}), 0u);
    EXPECT_EQ(epoch_ms_u128_at(epoch - hours{24 * 365}), 0u);
    const auto when = sys_days{year{2026} / 6 / 26} + milliseconds{5};
    EXPECT_EQ(epoch_ms_at(when), 1782432000005u);
    EXPECT_EQ(epoch_ms_u128_at(when), static_cast<u128>(1782432000005u));
    // The largest time point maps to int64 max divided by 1000000 without overflowing.
    EXPECT_EQ(epoch_ms_at(system_clock::time_point::max()),
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000));
}

}  // namespace
}  // namespace vornu
