// Classic plugin calls through the plugin runner, and the plugin
// configuration object that plugins are given.
//
// For each classic plugin of a library the classic plugin stack asks the
// runner for the plugin's details (stage, input definitions, packages),
// installs the packages into the plugins folder, then runs the plugin on the
// file. Each call starts its own runner child through the request protocol
// (one JSON request on standard input, one reply) and blocks the calling
// worker thread until the child has ended; calls share nothing but the
// plugins folder, whose installs take turns (install_plugin_deps_utils.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/result.h"
#include "node/configs/config_handler.h"

namespace vornu {

inline constexpr std::chrono::seconds PLUGIN_DETAILS_TIMEOUT{600};
// Every classic plugin run first needs the loader the runner uses for plugins.
inline constexpr const char* kClassicPluginLoaderPackage = "import-fresh@3.3.1";

// The runner settings of every plugin-runner request; `timeout` stays empty
// (runs wait without a bound; details calls set PLUGIN_DETAILS_TIMEOUT).
BridgeRunnerSpec PLUGIN_RUNNER_SPEC(const RuntimePaths& paths);

// The node configuration as plugins see it: nineteen keys in a fixed order,
// with the caller's server URL and API key and the platform text.
Json build_plugin_config_object(const NodeConfig& config, const std::string& serverURL,
                                const std::string& apiKey);

struct ClassicPluginRunArgs {
    std::string workerType;
    std::string nodeHardwareType;
    Json file;
    Json librarySettings;
    Json originalLibraryFile;
    Json job;
    std::string cacheFilePath;
    std::string ffmpegPath;
    std::string handbrakePath;
    std::string mkvpropeditPath;
    Json plugin;
    Json pluginInputs = Json::object();
    BridgeCancelCheck cancelled;
    uint32_t pluginCycle = 0;
};

struct ClassicPluginDetails {
    std::vector<std::string> dependencies;
    Json details;
    Json pluginInputs = Json::object();
};

// The text items of a JSON list, in order; anything else gives none.
std::vector<std::string> collect_json_strings(const Json& values);

// The "plugin.classicDetails" request.
Json build_classic_details_request(const RuntimePaths& paths, const Json& plugin);

// The "plugin.runClassic" request: mode, pluginsRoot, plugin, pluginPath,
// file, librarySettings, otherArgs, pluginInputs.
Json build_run_classic_request(const RuntimePaths& paths, const ClassicPluginRunArgs& args);

// Fails with the runner's error after PLUGIN_DETAILS_TIMEOUT.
Result<ClassicPluginDetails> get_classic_plugin_details(const RuntimePaths& paths,
                                                        const Json& plugin,
                                                        const BridgeCancelCheck& cancelled);

// Installs the packages into the plugins folder, logging to the node log.
Status install_classic_plugin_dependencies(const RuntimePaths& paths,
                                           const std::vector<std::string>& packages);

// The plugin's result object as the runner replied it; no time-out.
Result<Json> run_classic_plugin(const RuntimePaths& paths, const ClassicPluginRunArgs& args);

}  // namespace vornu
