// Classic and flow plugin calls through the plugin runner, and the plugin
// configuration object that plugins are given.
//
// A flow plugin's details come through the same one-shot request; the
// request of a flow plugin run is built here and run by the worker's
// call-protocol session (flow_plugin_stdio_bridge/run_flow_plugin.h), in
// which the plugin may call back into the node until it replies.
//
// For each classic plugin of a library the classic plugin stack asks the
// runner for the plugin's details (stage, input definitions, packages),
// installs the packages into the plugins folder, then runs the plugin on the
// file. Each call has its own runner child through the request protocol
// (one JSON request on standard input, one reply), started by the call or
// early by its caller, and blocks the calling
// worker thread until the child has ended; calls share nothing but the
// plugins folder, whose installs take turns (install_plugin_deps_utils.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/plugin_runner_bridge/plugin_runner_spec.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds PLUGIN_DETAILS_TIMEOUT{600};
// Every classic plugin run first needs the loader the runner uses for plugins.
inline constexpr const char* kClassicPluginLoaderPackage = "import-fresh@3.3.1";

// The node configuration as plugins see it: the configuration writer's keys
// and order without the two scanner tool paths, with the caller's server URL
// and API key, and the platform text last.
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

// A plugin runner started ahead of a classic plugin call that surely
// follows, so the runtime starts while the step before that call runs; the
// call is made on the same thread. One dropped unused ends its child.
PrestartedRunner start_plugin_runner_early(const RuntimePaths& paths);

// Fails with the runner's error after PLUGIN_DETAILS_TIMEOUT.
Result<ClassicPluginDetails> get_classic_plugin_details(const RuntimePaths& paths,
                                                        const Json& plugin,
                                                        const BridgeCancelCheck& cancelled,
                                                        PrestartedRunner prestarted = {});

// Installs the packages into the plugins folder, logging to the node log.
Status install_classic_plugin_dependencies(const RuntimePaths& paths,
                                           const std::vector<std::string>& packages);

// The plugin's result object as the runner replied it; no time-out.
Result<Json> run_classic_plugin(const RuntimePaths& paths, const ClassicPluginRunArgs& args,
                                PrestartedRunner prestarted = {});

// What the flow runner fills for one run of one flow plugin.
struct FlowPluginRunArgs {
    std::string workDir;
    std::string workerID;
    std::string workerType;
    std::string nodeHardwareType;
    std::string nodeTags;
    std::string ffmpegPath;
    std::string handbrakePath;
    std::string mkvpropeditPath;
    // The node's server: its serverURL and apiKey texts go to the plugin, the
    // connection itself serves the plugin's calls.
    ServerConnection connection;
    Json flowPlugin;
    // The script the caller resolved and read; without it the request names
    // the file the plugin record leads to.
    std::optional<std::string> pluginPath;
    Json args;
    Json inputFileObj;
    Json librarySettings;
    // The library folder as the node really sees it (library_folder_on_node):
    // files there are never taken for stale copies.
    std::string libraryFolder;
    Json userVariables;
    Json variables;
    Json originalLibraryFile;
    Json job;
    Json lastSuccesfulPlugin;
    Json lastSuccessfulRun;
    bool logFullCliOutput = false;
    bool isAutomation = false;
};

struct FlowRunRequest {
    Json request;        // mode, pluginsRoot, flowPlugin, pluginPath, pluginArgs, inputFileObj,
                         // librarySettings, userVariables, variables, otherArgs
    Json plugin_config;  // the configuration object sent in otherArgs
};

// The "plugin.details" request of a flow plugin.
Json build_flow_details_request(const RuntimePaths& paths, const Json& flowPlugin);

// Fails with the runner's error after PLUGIN_DETAILS_TIMEOUT.
Result<Json> get_flow_plugin_details(const RuntimePaths& paths, const Json& flowPlugin,
                                     const BridgeCancelCheck& cancelled);

// The "plugin.runFlow" request and the configuration object chosen for it:
// the args' "config" object when it has one, else the node configuration's.
FlowRunRequest build_run_flow_request(const RuntimePaths& paths, const NodeConfig& config,
                                      const FlowPluginRunArgs& args);

}  // namespace vornu
