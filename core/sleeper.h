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

}  // namespace vornu
