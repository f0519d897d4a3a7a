#include "tests/support/poll_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vornu::test {
namespace {

TEST(PollUntil, SeesAConditionAnotherThreadMakesTrue) {
    std::atomic<bool> done{false};
    std::thread other([&] { done = true; });
    EXPECT_TRUE(poll_until([&] { return done.load(); }));
    other.join();
}

// A condition that turns true only after the limit is still seen once: a
// preempted poller must not report a miss it never looked at.
TEST(PollUntil, AsksOnceMoreAfterTheLimitAndThenGivesUp) {
    int asked = 0;
    EXPECT_TRUE(poll_until([&] { return ++asked == 1; }, std::chrono::milliseconds(0)));
    asked = 0;
    EXPECT_FALSE(poll_until([&] { return ++asked < 0; }, std::chrono::milliseconds(30)));
    EXPECT_GE(asked, 2);
}

}  // namespace
}  // namespace vornu::test
