// Waiting on real time in tests: polls a condition that another thread or
// process makes true until it holds or a limit passes.
//
// The limit only ends a test that is failing anyway, so it is wide: a loaded
// machine can take seconds for what is instant on a quiet one. A wait that is
// itself the point of a test (a bound on how long something takes) is written
// out where it is checked, not hidden in a limit here.
#pragma once

#include <chrono>
#include <thread>

namespace vornu::test {

// The limit for waits on something that should happen at once.
inline constexpr std::chrono::seconds kPollLimit{30};

// True as soon as `condition()` holds; false when it still does not once
// `limit` has passed (it is asked at least once after the limit). Polls every
// 10 ms, on the calling thread.
template <class Condition>
bool poll_until(Condition&& condition, std::chrono::milliseconds limit = kPollLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= deadline;
        if (condition()) return true;
        if (last) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vornu::test
