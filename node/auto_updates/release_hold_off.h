// The release whose install failed, kept so it is not downloaded again and
// again.
//
// A release is its version and the SHA-256 the update service announces for
// it. After an attempt that received the whole archive of a release and
// still failed (a wrong digest, a build that cannot be unpacked or run), the
// same release is held off for an hour: the update runs of the version gate
// come every few seconds, and each would fetch the whole archive again. A
// different digest for the version is a new release and is never held off.
// Failures that did not get the archive (network, server errors) are not
// remembered. One release is kept per process, behind a lock; the times are
// the callers' clock in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vornu {

inline constexpr std::chrono::milliseconds RELEASE_HOLD_OFF{std::chrono::hours(1)};

struct ReleaseId {
    std::string version;
    std::optional<std::string> sha256;  // nothing when the service announces none

    bool operator==(const ReleaseId&) const = default;
};

struct HeldOffRelease {
    std::chrono::milliseconds left{0};  // before it may be downloaded again
    std::string reason;                 // why its install failed
};

void remember_failed_release(const ReleaseId& release, std::string reason, uint64_t nowMs);

// Nothing when the release may be downloaded now. A clock that went back
// before the failure ends the hold-off.
std::optional<HeldOffRelease> held_off_release(const ReleaseId& release, uint64_t nowMs);

// Forgets the failed release (a test's fresh start).
void forget_failed_release();

}  // namespace vornu
