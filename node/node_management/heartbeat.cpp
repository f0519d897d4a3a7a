/*
 * Runs one node heartbeat. Under the run-state lock it runs the stall check and takes the relay
 * inputs, then builds and sends the relay payload without the lock. On delivery it resets the
 * shared failure count, polls worker limits and, at most once per PRIORITY_APPLY_INTERVAL, applies
 * the process priority. run_heartbeat admits one heartbeat at a time through the
 * `heartbeat_running` atomic, records its start and turns any exception into a logged error
 * followed by relay-failure handling.
 */
#include "node/node_management/heartbeat.h"

#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/panic_hook.h"
#include "node/node_management/check_stalled_workers.h"
#include "node/node_management/poll_worker_limits.h"
#include "node/node_management/relay_failures.h"
#include "node/node_management/update_node_relay.h"

namespace vornu {
namespace {

// Clears the running flag however the heartbeat ends.
class RunningGuard {
  public:
    explicit RunningGuard(std::atomic<bool>& flag) : flag_(flag) {}
    ~RunningGuard() { flag_.store(false); }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;

  private:
    std::atomic<bool>& flag_;
};

// The text a caught failure carries; a payload without one has none.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        // The rethrow only sorts the payload by type: std::exception, std::string and const char*
        // fall through to panic_message, and any other type gets the fixed text.
        std::rethrow_exception(failure);
    } catch (const std::exception&) {
    } catch (const std::string&) {
    } catch (const char*) {
    } catch (...) {
        return "unknown panic payload";
    }
    return panic_message(failure);
}

void heartbeat_body(const HeartbeatContext& context) {
    const Logger& logger = context.logger;
    RelayInputs inputs;
    {
        auto state = lock_run_state(context.run_state);
        check_stalled_workers(*state, logger, context.hooks.stall_workers, context.hooks.now());
        // The stall check has already run; a node not yet registered and synced clears its queue
        // lengths and limits and sends nothing.
        if (!state->registered || !state->plugins_synced) {
            state->queue_lengths = WorkerTypeCounts{};
            state->worker_limits = WorkerTypeCounts{};
            return;
        }
        inputs = take_relay_inputs(*state, context.hooks.snapshot_workers, logger);
    }
    // Built without the lock: the CPU reading may pause, and the workers' logs
    // are already cut. One heartbeat runs at a time, so the sample stored back
    // is the one taken.
    const Json payload =
        build_node_relay_payload(context.config, inputs, logger, context.hooks.usage);
    lock_run_state(context.run_state)->cpu_time_sample = inputs.cpuTimeSample;

    const NodeRelayResult relay = send_node_relay_update(context.connection, payload, logger);
    if (!relay.delivered) {
        handle_relay_failure(context, relay.notRegistered);
        return;
    }
    {
        // The failure count has its own mutex, separate from the run-state lock.
        std::lock_guard failures(context.relay_failures->lock);
        context.relay_failures->count = 0;
    }

    // If the limits poll fails, the priority step is skipped for this heartbeat.
    if (!poll_worker_limits(context)) return;

    auto state = lock_run_state(context.run_state);
    const auto now = context.hooks.now();
    if (now >= state->next_priority_apply) {
        // The interval's count is read as whole seconds by saturating_deadline.
        state->next_priority_apply =
            saturating_deadline(now, static_cast<uint64_t>(PRIORITY_APPLY_INTERVAL.count()));
        apply_process_priority(state->process_priority, *state, logger, context.hooks);
    }
}

}  // namespace

void apply_process_priority(const std::string& priority, NodeRunState& state, const Logger& logger,
                            const HeartbeatHooks& hooks) {
    // Workers are reaped and counted on every call, even when no priority will be set.
    const size_t running = hooks.reap_and_count_workers(state, logger);
    if (priority.empty() || running == 0 || priority == "normal") return;
    hooks.set_priority(parse_process_priority(priority), logger);
}

void run_heartbeat(const HeartbeatContext& context) {
    bool idle = false;
    // Only the caller that swaps false to true runs; an overlapping call returns without recording
    // a heartbeat time.
    if (!context.heartbeat_running->compare_exchange_strong(idle, true)) return;
    // Recorded before the body runs, so it marks when the heartbeat started, whether or not it
    // succeeds.
    context.last_heartbeat->set(context.hooks.now());
    RunningGuard guard(*context.heartbeat_running);
    try {
        heartbeat_body(context);
    } catch (...) {
        log_error(context.logger, fmt::format("Unexpected panic in heartbeat loop: {}",
                                              failure_text(std::current_exception())));
        // A failure caught here is handled as an ordinary undelivered relay, not as a lost
        // registration.
        handle_relay_failure(context, false);
    }
}

}  // namespace vornu
