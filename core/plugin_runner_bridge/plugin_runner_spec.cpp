/*
 * Fills the plugin runner's spec from the runtime paths; the time-out, the logger and the extra
 * environment keep their defaults for callers to set.
 */
#include "core/plugin_runner_bridge/plugin_runner_spec.h"

namespace vornu {

BridgeRunnerSpec PLUGIN_RUNNER_SPEC(const RuntimePaths& paths) {
    BridgeRunnerSpec spec;
    spec.runner_folder = "plugin-runner";
    spec.script = "run-plugin.js";
    spec.label = kPluginRunnerLabel;
    spec.working_folder = paths.appRootDir;
    spec.executable = paths.runtimeExePath;
    return spec;
}

}  // namespace vornu
