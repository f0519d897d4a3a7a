// The wall clock in whole milliseconds since the Unix epoch.
//
// Two widths: an unsigned 128-bit count (auto-update and scanner code) and an
// unsigned 64-bit count that saturates (worker status times, ETA, flow
// timing). A clock set before 1970 gives 0. The *_at forms take the clock
// value, so callers and tests can give their own. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace vornu {

__extension__ typedef unsigned __int128 u128;

u128 epoch_ms_u128_at(std::chrono::system_clock::time_point when);
uint64_t epoch_ms_at(std::chrono::system_clock::time_point when);

u128 now_epoch_ms_u128();
uint64_t now_epoch_ms();

}  // namespace vornu
