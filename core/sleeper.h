// An injectable pause: code that waits seconds takes a Sleeper, so tests can
// record the pauses instead of waiting them out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vornu {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline void real_sleep(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

// The longest slice of a pause that a stop may end.
inline constexpr std::chrono::milliseconds STOPPABLE_PAUSE_SLICE{100};

// Pauses through `sleep`. Without `stop`, one call of the whole pause; with
// it, slices of at most STOPPABLE_PAUSE_SLICE, `stop` asked before each and
// after the last. True when `stop` answered true: the pause ended there.
bool sleep_unless_stopped(const Sleeper& sleep, std::chrono::milliseconds pause,
                          const std::function<bool()>& stop);

}  // namespace vornu
