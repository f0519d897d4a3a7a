/*
 * Tests block_on_fresh_runtime, which runs a body and hands back its result. The first test checks
 * three things: the body runs on the calling thread, a failed Status and a Result<int> value come
 * back as the body returned them, and a thrown exception reaches the caller. The second test
 * starts two threads whose bodies each poll, for up to ten seconds, for a flag the other sets, so
 * both flags are seen only if the two calls run at the same time.
 */
#include "core/block_on_fresh_runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/result.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

TEST(BlockOnFreshRuntime, ResultComesBackUnchangedOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    Status failed = block_on_fresh_runtime([&]() -> Status {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return make_error("cleanup failed: disk full");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "cleanup failed: disk full");

    Result<int> value = block_on_fresh_runtime([]() -> Result<int> { return 7; });
    EXPECT_EQ(*value, 7);

    // The exception escapes the call itself rather than being turned into an error Status.
    EXPECT_THROW(block_on_fresh_runtime([]() -> Status { throw std::runtime_error("panic"); }),
                 std::runtime_error);
}

// Each call waits inside its body for the other to have run: calls that
// waited for each other would each see the other only after its limit.
TEST(BlockOnFreshRuntime, CallsOnTwoThreadsDoNotWaitForEachOther) {
    std::atomic<bool> first_running{false}, second_done{false};
    bool first_saw_second_done = false, second_saw_first_running = false;
    std::thread first([&] {
        (void)block_on_fresh_runtime([&]() -> Status {
            first_running = true;
            first_saw_second_done = test::poll_until([&] { return second_done.load(); }, 10s);
            return {};
        });
    });
    std::thread second([&] {
        (void)block_on_fresh_runtime([&]() -> Status {
            second_saw_first_running = test::poll_until([&] { return first_running.load(); }, 10s);
            return {};
        });
        // second_done is set only after second's call has returned, so first_saw_second_done also
        // shows that first's body was still running after second's call had finished.
        second_done = true;
    });
    second.join();
    first.join();
    EXPECT_TRUE(second_saw_first_running);
    EXPECT_TRUE(first_saw_second_done);
}

}  // namespace
}  // namespace vornu
