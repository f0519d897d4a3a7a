/*
 * Converts a system clock value into whole milliseconds since the epoch, clamping before-epoch
 * values to 0 and saturating the 64-bit form at its maximum.
 */
#include "core/clock.h"

#include <limits>

namespace vornu {

u128 epoch_ms_u128_at(std::chrono::system_clock::time_point when) {
    // duration_cast truncates toward zero: fractions of a millisecond are dropped.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<u128>(ms);
}

uint64_t epoch_ms_at(std::chrono::system_clock::time_point when) {
    const u128 ms = epoch_ms_u128_at(when);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A count past the 64-bit range returns the maximum instead of wrapping.
    return ms > kMax ? kMax : static_cast<uint64_t>(ms);
}

u128 now_epoch_ms_u128() {
    return epoch_ms_u128_at(std::chrono::system_clock::now());
}

uint64_t now_epoch_ms() {
    return epoch_ms_at(std::chrono::system_clock::now());
}

}  // namespace vornu
