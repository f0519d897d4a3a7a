// The node's start-up sequence and its main loop, run on the main thread.
//
// run_node_startup sets VORNU_MODULE, installs the fatal-error hooks, finds
// the runtime paths, opens the logger, loads and logs the configuration,
// parses the server address, builds the run state and, unless env `runTests`
// is exactly "true", passes the server version check; its error ends the
// process (main prints it). run_node_main then starts the node's long-lived
// threads in their fixed order (samplers, clean-up, path check, self-tests,
// cache cleaner, socket link, scheduler, running check) and turns the main
// thread into the main loop; it never returns.
#pragma once

#include <memory>

#include "core/config/runtime_paths.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/node_management/node_context.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/reconnect_channel.h"
#include "node/utils/server_connection.h"

namespace vornu {

// What the start-up hands to run_node_main.
struct StartupContext {
    RuntimePaths paths;
    Logger logger;
    NodeConfig config;
    ServerConnection connection;
    RunStateHandle run_state;
};

Result<StartupContext> run_node_startup();

[[noreturn]] void run_node_main(StartupContext startup);

// The main loop with its heartbeat, watchdog and worker-limit polling
// (node/node_management/main_loop.h), on a new heartbeat context.
[[noreturn]] void run_main_loop(const ServerConnection& connection, const NodeConfig& config,
                                const Logger& logger, const RunStateHandle& run_state,
                                const ReconnectSender& reconnect,
                                const std::shared_ptr<LastRegistrationTime>& last_registration);

}  // namespace vornu
