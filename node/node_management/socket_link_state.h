// State of the socket link shared between its thread and its event handlers.
//
// LinkFlags belong to one connection attempt: the connect handler sets
// `connected`, the close and error handlers clear it and set `ended`, then
// call `wake` so that the link thread, asleep while it watches the
// connection, looks at them at once. The
// reconnect delay lives as long as the link thread: every ended attempt
// sleeps its current value; authentication failures triple it up to three
// minutes, any other failure puts it back to 10 s. Flags and delay are
// atomics, read and written from the link thread and the client's handler
// thread. clear_link_state drops the node's registration in NodeRunState
// under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "node/node_management/node_run_state.h"

namespace vornu {

inline constexpr uint64_t RECONNECT_DELAY_MS = 10000;
inline constexpr uint64_t MAX_RECONNECT_DELAY_MS = 180000;

struct LinkFlagValues {
    std::atomic<bool> connected{false};
    std::atomic<bool> ended{false};
    // Set by the link thread before the client is built; any thread.
    std::function<void()> wake;
};
using LinkFlags = std::shared_ptr<LinkFlagValues>;

using ReconnectDelay = std::shared_ptr<std::atomic<uint64_t>>;

inline LinkFlags make_link_flags() {
    return std::make_shared<LinkFlagValues>();
}
inline ReconnectDelay make_reconnect_delay() {
    return std::make_shared<std::atomic<uint64_t>>(RECONNECT_DELAY_MS);
}

// The delay after a connect error: three times `current` (at most 180000,
// also when the product overflows) after an authentication failure, else 10000.
uint64_t next_reconnect_delay_ms(uint64_t current, bool auth_failed);

// Under the run-state lock: not registered, plugins not synced, all worker
// limits and queue lengths 0.
void clear_link_state(NodeRunState& state);
void clear_link_state(const RunStateHandle& run_state);

}  // namespace vornu
