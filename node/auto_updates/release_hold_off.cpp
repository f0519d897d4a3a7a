/*
 * Keeps at most one failed release per process in a mutex-guarded slot. remember_failed_release
 * overwrites whatever was there, held_off_release reports the time left while the same release is
 * within RELEASE_HOLD_OFF of its failure, and forget_failed_release empties the slot.
 */
#include "node/auto_updates/release_hold_off.h"

#include <mutex>
#include <utility>

namespace vornu {
namespace {

struct FailedRelease {
    ReleaseId release;
    std::string reason;
    uint64_t failedAtMs = 0;
};

std::mutex FAILED_LOCK;
std::optional<FailedRelease> FAILED;

}  // namespace

void remember_failed_release(const ReleaseId& release, std::string reason, uint64_t nowMs) {
    const std::lock_guard lock(FAILED_LOCK);
    FAILED = FailedRelease{release, std::move(reason), nowMs};
}

std::optional<HeldOffRelease> held_off_release(const ReleaseId& release, uint64_t nowMs) {
    const std::lock_guard lock(FAILED_LOCK);
    if (!FAILED || FAILED->release != release || nowMs < FAILED->failedAtMs) return std::nullopt;
    // Example: a failure at 1,000 ms and now at 601,000 ms give since 600,000, under the 3,600,000
    // ms hold, so 3,000,000 ms (50 min) are left.
    const uint64_t since = nowMs - FAILED->failedAtMs;
    const auto hold = static_cast<uint64_t>(RELEASE_HOLD_OFF.count());
    if (since >= hold) return std::nullopt;
    return HeldOffRelease{std::chrono::milliseconds(hold - since), FAILED->reason};
}

void forget_failed_release() {
    const std::lock_guard lock(FAILED_LOCK);
    FAILED.reset();
}

}  // namespace vornu
