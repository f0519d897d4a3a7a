/*
 * Keeps a process-wide count of running clean-ups, raised and lowered by the hold object under one
 * mutex. Update runs wait on it until it reaches zero or the limit passes.
 */
#include "core/auto_updates/startup_cleanup_gate.h"

#include <condition_variable>
#include <mutex>

#include "core/auto_updates/auto_update_log.h"

namespace vornu {
namespace {

std::mutex gate_lock;
std::condition_variable gate_changed;
int running = 0;

}  // namespace

StartupCleanupHold::StartupCleanupHold() {
    std::lock_guard guard(gate_lock);
    ++running;
}

StartupCleanupHold::~StartupCleanupHold() {
    {
        std::lock_guard guard(gate_lock);
        --running;
    }
    // The notify comes after the lock is released, so woken waiters need not block on the mutex
    // again.
    gate_changed.notify_all();
}

bool wait_for_startup_cleanup(const Logger& logger, std::chrono::milliseconds limit) {
    std::unique_lock guard(gate_lock);
    if (gate_changed.wait_for(guard, limit, [] { return running == 0; })) return true;
    guard.unlock();
    log_auto_update(logger, 2, "Startup cleanup still running, going on without it");
    return false;
}

}  // namespace vornu
