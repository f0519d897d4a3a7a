/*
 * Builds a heartbeat context for a fixed test node whose clock is a ManualClock and whose sleeps
 * return at once. The run state starts unregistered until make_ready flags it registered and
 * synced under a generation.
 */
#include "tests/support/heartbeat_rig.h"

#include <stdexcept>

namespace vornu::test {

HeartbeatRig::HeartbeatRig(const std::string& server_url, uint64_t poll_interval) {
    config.nodeID = "node-hb";
    config.nodeName = "hb";
    config.serverURL = server_url;
    config.apiKey = "key-hb";
    config.pollInterval = poll_interval;
    auto connection = parse_server_url(config.serverURL, config.apiKey);
    // A server URL that does not parse throws, so a bad address fails at construction.
    if (!connection) throw std::runtime_error(connection.error());
    run_state = share_run_state(new_node_run_state(config, {}, clock.now()));
    auto [sender, receiver] = make_reconnect_channel();
    reconnects = receiver;
    HeartbeatHooks hooks;
    // Capturing `this` ties the hooks to this rig's clock, which is why the rig cannot be copied.
    hooks.now = [this] { return clock.now(); };
    hooks.sleep = [](std::chrono::milliseconds) {};
    hooks.usage.sleep = [](std::chrono::milliseconds) {};
    context = new_heartbeat_context(*connection, config, log.logger(), run_state, sender,
                                    std::make_shared<LastRegistrationTime>(clock.now()),
                                    std::move(hooks));
}

void HeartbeatRig::make_ready(uint64_t generation) {
    auto state = lock_run_state(run_state);
    state->registered = true;
    state->plugins_synced = true;
    state->connection_generation = generation;
}

}  // namespace vornu::test
