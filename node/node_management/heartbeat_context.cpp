/*
 * Builds the context that the main loop and the watchdog share, and reads its relay failure count.
 * new_heartbeat_context copies the caller's handles and gives the context fresh shared state
 * (failure count, running flag, last-heartbeat instant), which every later copy of the context
 * shares.
 */
#include "node/node_management/heartbeat_context.h"

#include <utility>

namespace vornu {

HeartbeatContext new_heartbeat_context(
    const ServerConnection& connection, const NodeConfig& config, const Logger& logger,
    const RunStateHandle& run_state, const ReconnectSender& reconnect,
    const std::shared_ptr<LastRegistrationTime>& last_registration, HeartbeatHooks hooks) {
    HeartbeatContext context;
    context.reconnect = reconnect;
    context.last_registration = last_registration;
    context.connection = connection;
    context.config = config;
    context.logger = logger;
    context.run_state = run_state;
    context.relay_failures = std::make_shared<RelayFailureCount>();
    context.heartbeat_running = std::make_shared<std::atomic<bool>>(false);
    // hooks.now() is read here, before hooks is moved out on the next line; the first age the
    // watchdog measures starts from this instant.
    context.last_heartbeat = std::make_shared<LastHeartbeatTime>(hooks.now());
    context.hooks = std::move(hooks);
    return context;
}

uint32_t relay_failure_count(const HeartbeatContext& context) {
    // Taking the count's own lock serialises this read with the recovery's read-and-update of the
    // same count.
    std::lock_guard guard(context.relay_failures->lock);
    return context.relay_failures->count;
}

}  // namespace vornu
