#include "core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornu {
namespace {

// A holder that throws part-way through a change.
void fail_while_holding(PoisonableMutex<std::string>& lock) {
    try {
        auto guard = lock.lock();
        *guard = "half";
        throw std::runtime_error("fails mid-update");
    } catch (const std::runtime_error&) {
    }
}

TEST(PoisonableMutex, AFailureUnwindingThroughAHolderPoisonsButTheLockStillWorks) {
    PoisonableMutex<std::string> lock("whole");
    {
        auto guard = lock.lock();
        EXPECT_FALSE(guard.poisoned());
        *guard = "changed";
    }
    EXPECT_FALSE(lock.is_poisoned());

    fail_while_holding(lock);
    EXPECT_TRUE(lock.is_poisoned());
    auto guard = lock.lock();  // not left locked by the failed holder
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, "half");  // the value is still there for holders that want it
}

TEST(PoisonableMutex, OnlyAFailureInsideTheHoldPoisons) {
    PoisonableMutex<int> lock(0);
    // Taken and released while an earlier exception is already unwinding
    // (a destructor during unwinding): that failure is not this holder's.
    struct TakesLockInDestructor {
        PoisonableMutex<int>& lock;
        ~TakesLockInDestructor() { *lock.lock() += 1; }
    };
    try {
        TakesLockInDestructor taker{lock};
        throw 1;
    } catch (int) {
    }
    // Released early, then a failure after the release.
    try {
        auto guard = lock.lock();
        guard.unlock();
        throw 2;
    } catch (int) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_EQ(*lock.lock(), 1);
}

TEST(PoisonableMutex, HoldersOnManyThreadsAreSerialised) {
    PoisonableMutex<long> lock(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                ++*lock.lock();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(*lock.lock(), 80000);
    EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace
}  // namespace vornu
