/*
 * Implements pauses that a stop callback can cut short, by sleeping in bounded slices.
 */
#include "core/sleeper.h"

#include <algorithm>

namespace vornu {

bool sleep_unless_stopped(const Sleeper& sleep, std::chrono::milliseconds pause,
                          const std::function<bool()>& stop) {
    if (!stop) {
        sleep(pause);
        return false;
    }
    // A 250 ms pause sleeps 100, 100 and then 50 ms, asking stop before each slice.
    for (std::chrono::milliseconds left = pause; left.count() > 0;) {
        if (stop()) return true;
        const std::chrono::milliseconds slice = std::min(left, STOPPABLE_PAUSE_SLICE);
        sleep(slice);
        left -= slice;
    }
    return stop();
}

}  // namespace vornu
