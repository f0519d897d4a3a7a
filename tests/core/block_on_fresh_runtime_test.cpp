#include "core/block_on_fresh_runtime.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/result.h"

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

    EXPECT_THROW(block_on_fresh_runtime([]() -> Status { throw std::runtime_error("panic"); }),
                 std::runtime_error);
}

TEST(BlockOnFreshRuntime, CallsOnTwoThreadsDoNotWaitForEachOther) {
    std::chrono::steady_clock::duration quick_took{};
    std::thread slow([] {
        (void)block_on_fresh_runtime([]() -> Status {
            std::this_thread::sleep_for(600ms);
            return {};
        });
    });
    std::thread quick([&] {
        const auto start = std::chrono::steady_clock::now();
        (void)block_on_fresh_runtime([]() -> Status {
            std::this_thread::sleep_for(10ms);
            return {};
        });
        quick_took = std::chrono::steady_clock::now() - start;
    });
    quick.join();
    slow.join();
    EXPECT_LT(quick_took, 400ms);
}

}  // namespace
}  // namespace vornu
