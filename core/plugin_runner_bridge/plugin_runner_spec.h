// The plugin runner's settings, built in this one place for every caller:
// the plugin calls of both protocols and the encoder test.
//
// "plugin-runner/run-plugin.js" under the application root (the working
// folder), started by the runtime executable ("node" when it is missing),
// with the node's own environment. Callers add what is theirs: a time-out, a
// logger for the stderr tail, the call protocol's variables. Pure.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/plugin_runner_bridge/bridge_output.h"

namespace vornu {

inline constexpr const char* kPluginRunnerLabel = "Plugin runner";

BridgeRunnerSpec PLUGIN_RUNNER_SPEC(const RuntimePaths& paths);

}  // namespace vornu
