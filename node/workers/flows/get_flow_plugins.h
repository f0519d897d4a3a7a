// Loading a flow item's flow into its working form, the flow plugin handler.
//
// The requested flow and every flow its "goToFlow" plugins lead to are read
// from "FlowsJSONDB" (each at most once), flattened into one list of plugins
// and one of edges with ids made unique across flows ("<flow>::<id>"), each
// plugin resolved to its script folder and completed with the details its
// script reports, and joined to the flows it hands over to by linking edges.
// Sub-flows are walked with an explicit stack (depth first, each reached flow's
// plugins right after the plugin that leads to it), so a server that chains
// thousands of flows cannot exhaust the thread's stack. Runs on the calling
// worker's thread, writes nothing to the log; every failure is an error text.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/runner_child.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

// What one load collects: plugins and edges in load order, and the flow ids
// already requested (texts as requested, untrimmed).
struct FlowLoaderState {
    Json plugins = Json::array();
    Json edges = Json::array();
    std::set<std::string> requested;
};

// {"flowPluginStates": [], "flowEdges": []}
Json default_flow_plugin_handler();

// Reads the flow `flowId` and, depth first, the flows its "goToFlow" plugins
// lead to, into `state`. A blank id, or one already requested, does nothing.
Status load_flow_with_subflows(const std::string& flowId, FlowLoaderState& state, bool isInitFlow,
                               const ServerConnection& connection, const NodeConfig& config);

// A plugin's details as its script reports them (the plugin given with its
// categoryFolder set).
using FlowPluginDetailsSource = std::function<Result<Json>(const Json& flowPlugin)>;

// The handler of the flow named by the library settings' "flowId"; the empty
// handler, without a request, when that is blank. Details come from the
// plugin runner.
Result<Json> get_flow_plugins(const ServerConnection& connection, const NodeConfig& config,
                              const RuntimePaths& paths, const Json& librarySettings,
                              const BridgeCancelCheck& cancelled);

// The same with the details taken from `details`.
Result<Json> get_flow_plugins(const ServerConnection& connection, const NodeConfig& config,
                              const RuntimePaths& paths, const Json& librarySettings,
                              const FlowPluginDetailsSource& details);

}  // namespace vornu
