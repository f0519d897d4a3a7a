/*
 * A non-zero count moves the instant to now and answers true; otherwise the answer is whether the
 * window since that instant still holds.
 */
#include "core/cache_clean_utils/staged_activity.h"

namespace vornu {

bool elapsed_at_most_600s(std::chrono::steady_clock::time_point& last_activity,
                          uint64_t activity_count, const MonotonicClock& now) {
    const auto current = now();
    if (activity_count != 0) {
        last_activity = current;
        return true;
    }
    return current - last_activity <= STAGED_ACTIVITY_WINDOW;
}

}  // namespace vornu
