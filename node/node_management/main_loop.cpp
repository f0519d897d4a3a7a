#include "node/node_management/main_loop.h"

#include <cstdint>

#include "core/memory_return.h"
#include "core/node_error.h"
#include "core/thread_handler.h"
#include "node/node_management/check_stalled_workers.h"
#include "node/node_management/heartbeat.h"
#include "node/node_management/heartbeat_watchdog.h"

namespace vornu {

void start_heartbeat_watchdog(const HeartbeatContext& context) {
    auto thread = spawn_thread("", [context] { run_heartbeat_watchdog(context); });
    if (!thread) throw NodeError("failed to spawn thread");
    thread->detach();
}

void run_heartbeat_loop(const HeartbeatContext& context) {
    while (true) {
        uint64_t interval = 0;
        {
            auto state = lock_run_state(context.run_state);
            interval = state->heartbeat_interval_ms;
        }
        // Only a configured interval beyond the clock's range could exceed this.
        constexpr uint64_t longest = static_cast<uint64_t>(INT64_MAX);
        context.hooks.sleep(std::chrono::milliseconds(interval > longest ? longest : interval));
        run_heartbeat(context);
        // A large reply of this beat, or one a worker or handler has let go
        // of since, is given back to the system.
        return_freed_memory();
    }
}

void run_main_loop(const HeartbeatContext& context) {
    start_heartbeat_watchdog(context);
    {
        auto state = lock_run_state(context.run_state);
        check_stalled_workers(*state, context.logger, context.hooks.stall_workers,
                              context.hooks.now());
    }
    run_heartbeat_loop(context);
}

}  // namespace vornu
