/*
 * Checks elapsed_at_most_600s against a clock the test moves by hand. A nonzero count moves the
 * stored instant to now and returns true. A count of 0 leaves the instant alone and only reports
 * whether now is within 600 s of it, with 600 s itself still inside.
 */
#include "core/cache_clean_utils/staged_activity.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(ElapsedAtMost600s, WindowOf600sAfterTheLastActivity) {
    const TimePoint start{1000s};
    TimePoint now = start;
    const MonotonicClock clock = [&] { return now; };
    // The instant starts 5000 s back, so a count of 0 here would report false.
    TimePoint last = start - 5000s;

    EXPECT_TRUE(elapsed_at_most_600s(last, 3, clock));  // restarts the window
    EXPECT_EQ(last, start);
    struct Step {
        std::chrono::nanoseconds after_start;
        bool open;
    };
    const Step steps[] = {
        {599s, true}, {600s, true}, {600s + 1ns, false}, {700s, false}, {4000s, false},
    };
    // Each call with a count of 0 leaves the instant where it was.
    for (const Step& s : steps) {
        now = start + s.after_start;
        EXPECT_EQ(elapsed_at_most_600s(last, 0, clock), s.open) << s.after_start.count();
        EXPECT_EQ(last, start);
    }
    now = start + 5000s;
    EXPECT_TRUE(elapsed_at_most_600s(last, 1, clock));
    EXPECT_EQ(last, now);
    // This is exactly 600 s after the instant reset at start + 5000 s, so the window is still
    // open.
    now += 600s;
    EXPECT_TRUE(elapsed_at_most_600s(last, 0, clock));
}

}  // namespace
}  // namespace vornu
