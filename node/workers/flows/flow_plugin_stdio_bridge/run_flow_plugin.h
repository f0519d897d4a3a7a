// One run of one flow plugin: the "plugin.runFlow" request of the plugin
// calls (node/plugins/runner.h) run in a call-protocol session on the calling
// worker thread, which blocks until the runner replies or the run is
// abandoned (the session's threads are described in plugin_runner_session.h).
#pragma once

#include <functional>
#include <memory>

#include "core/config/runtime_paths.h"
#include "node/configs/config_handler.h"
#include "node/plugins/runner.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/plugin_runner_session.h"

namespace vornu {

// One run in a plugin runner session: the runner reply's value (its
// "result", "jobLogs", ...) or the session's error with the reply's details.
SessionResult run_flow_plugin(const RuntimePaths& paths, const NodeConfig& config,
                              const FlowPluginRunArgs& args,
                              std::shared_ptr<const WorkerUpdateHandler> worker_update,
                              std::shared_ptr<const std::function<bool()>> cancelled);

}  // namespace vornu
