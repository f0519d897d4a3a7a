// The cache cleaner's idle gate: it works while the server lists staged items
// and for 600 s after the last pass that saw one, then rests until items are
// staged again. The instant is owned by the cleaner's thread; the clock is
// passed in so the window can be checked without waiting it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vornu {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds STAGED_ACTIVITY_WINDOW{600};

inline std::chrono::steady_clock::time_point monotonic_now() {
    return std::chrono::steady_clock::now();
}

// With a non-zero count, moves `last_activity` to now and answers true;
// otherwise answers whether at most 600 s (600 s itself included) have passed
// since `last_activity`.
bool elapsed_at_most_600s(std::chrono::steady_clock::time_point& last_activity,
                          uint64_t activity_count, const MonotonicClock& now = monotonic_now);

}  // namespace vornu
