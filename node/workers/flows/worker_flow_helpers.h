// Reading and extending the state of a flow item, its flow plugin handler.
//
// The item's position is stored nowhere as such: the plugin whose last run is
// the newest is where the item stands, and the output recorded in that run
// picks the edge to the next plugin. Recording a run is therefore the only way
// to move the item; a run appended here always becomes the newest, even when
// the wall clock stands still or steps back, so a plugin never runs twice
// because of the clock. Also: the rules that let a plugin skip the source
// checks, the requeue/review outcome test, the record of the newest working
// file, and the JavaScript text of JSON values that edge matching relies on.
// Pure functions apart from the clock, one file size and the save; worker
// thread; none of them logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

// The run with the greatest numeric `successTime` above -1 (the first of equals).
std::optional<Json> latest_flow_run(const Json& plugin);
// The plugin with the newest last run (the earlier of ties); with nothing run,
// the initial start plugin.
std::optional<Json> last_successful_flow_plugin_state(const Json& states);
// The last match: "start" = pType "start" of the requested flow (`flowId`
// unused); "onFlowError" = pType "onFlowError" of flow `flowId`.
std::optional<Json> find_flow_plugin_state_by_type(const Json& states, const std::string& type,
                                                   const std::string& flowId);
// The target of the first edge leaving `current` through the output of its
// last run whose target exists; the initial start plugin when it has not run.
std::optional<Json> find_next_flow_plugin_state(const Json& current, const Json& states,
                                                const Json& edges);

// Appends `run` to the first plugin with id `pluginId`; its `successTime`
// becomes at least 1 + the greatest one already in the handler. False, run
// dropped, when there is no such plugin.
bool append_flow_run(Json& handler, const std::string& pluginId, Json run);

Json build_flow_run_record(const std::string& inputFile, const std::string& outputFile,
                           Json outputNumber, Json variables, const std::string& previousPluginId);
Json build_flow_run_record_at(std::chrono::system_clock::time_point now,
                              const std::string& inputFile, const std::string& outputFile,
                              Json outputNumber, Json variables,
                              const std::string& previousPluginId);

Json set_flow_failed_variable(Json variables);

// Sends the failed plugin out through its "err1" edge, else into its flow's
// error branch (once per item). False when neither applies.
bool record_flow_error_run(Json& handler, const Json& failed, const Json& previous,
                           const std::string& workingFile,
                           const std::optional<Json>& variables = std::nullopt);
bool record_flow_error_run_at(std::chrono::system_clock::time_point now, Json& handler,
                              const Json& failed, const Json& previous,
                              const std::string& workingFile, const std::optional<Json>& variables);

std::string flow_plugin_input_file(const Json& next, const std::optional<Json>& lastRun,
                                   const Json& originalLibraryFile);

std::optional<std::string> skip_file_checks_reason(const NodeConfig& config, const Json& next,
                                                   const Json& previous,
                                                   const std::optional<Json>& previousLastRun);

bool is_requeue_or_review_result(const Json& plugin, const Json& reply);

// {_id, file: pathText, DB, footprintId, file_size: MiB of localPath (0.0 unreadable)}
Json build_last_completed_cache_file(const Json& source, const std::string& pathText,
                                     const std::string& localPath);

std::string value_to_js_string(const Json& value);
std::vector<std::string> collect_values_as_js_strings(const Json& values);
std::vector<uint64_t> collect_json_unsigned_ints(const Json& values);

// The "update" of {"flowPluginHandler": handler} on the staged item; only a
// failed request is an error, never a reply that holds an "error" field.
Status save_flow_plugin_handler(const ServerConnection& connection, const NodeConfig& config,
                                const std::string& fileId, const Json& handler);

}  // namespace vornu
