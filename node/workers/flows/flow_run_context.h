// The pieces a flow turn shares with the flow's error path and completion:
// the run context that accompanies every flow plugin run, the "[Step W03]"
// line announcing a plugin, the statistics counter update, and the texts of
// plugin inputs, scan types and JSON values written to the job log.
// Plain functions without state; the statistics update blocks its calling
// (worker) thread on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

// What the caller supplies for one plugin run; the JSON values are copied.
struct FlowRunContextValues {
    Json inputFileObj;
    Json librarySettings;
    Json inputs;
    Json userVariables;
    std::string workDir;
    std::string handbrakePath;
    std::string ffmpegPath;
    std::string mkvpropeditPath;
    Json originalLibraryFile;
    std::string nodeHardwareType;  // the task's GPU selection; "-" when empty
    std::string nodeTags;
    std::string workerType;
    Json config;  // the plugin configuration object
    Json job;
    bool isAutomation = false;
    Json variables;
    Json thisPlugin;
    Json lastSuccesfulPlugin;
    Json lastSuccessfulRun;  // null reads as none: an empty object
    bool logFullCliOutput = false;
};

// The 24-key record handed to the plugin run (its `args`).
Json build_flow_run_context(const FlowRunContextValues& values);

// "[Step W03] [C{turn}] [{flowName}] {status} {sourceRepo} plugin: {version}:
// {pluginName}: {name} ", the status "[-warning-] Disabled" only when
// `fpEnabled` is exactly false.
std::string flow_plugin_step_line(const Json& state, uint64_t turn);

// Adds `amount` to the statistic on the library and on "statistics"; each
// failed update appends its "Error updating stats ..." line to `buffer`.
void add_flow_statistic(const ServerConnection& connection, const NodeConfig& config,
                        const std::string& libraryId, const std::string& name, double amount,
                        std::string& buffer);

// Indented two spaces per level.
std::optional<std::string> plugin_inputs_text(const Json& inputs);
// {"exifToolScan", "mediaInfoScan", "closedCaptionScan"} indented, in that order.
std::string scan_types_text(const IscanTypes& types);
std::string value_to_json_or_empty(const Json& value);

// The value when it counts as true (an empty list or object does), else none.
std::optional<Json> json_truthy(const std::optional<Json>& value);

}  // namespace vornu
