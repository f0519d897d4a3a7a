// Server commands as the node reads them: the `NodeCommand` object built from
// one socket event, the deferred actions it becomes, and run_node_commands,
// which reads a command list.
//
// Command fields are read leniently: a missing or ill-typed key gives its
// default, and a fallback key name is read only when the first key is absent.
// Worker stop requests (killWorker, cancelWorkerItem) are passed to the
// workers at once; everything else becomes a NodeCommandAction for a
// command-action thread. run_node_commands runs under the run-state lock (the
// caller holds it); it keeps no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/socketio/socketio_client.h"
#include "node/node_management/node_run_state.h"

namespace vornu {

struct ScanIndividualFileRequest {
    std::string requestID;
    Json file = Json::object();
    IscanTypes scanTypes;
    Json librarySettings = Json::object();
    Json resBoundaries;
    bool verboseLogs = false;
};

struct RunAutomationRequest {
    std::string priorityFileId;
    std::string runId;
    bool bypassWorkerLimits = false;
    uint64_t connection_generation = 0;  // at dispatch
};

struct RestartAction {};
struct ScanIndividualFileAction {
    std::shared_ptr<const ScanIndividualFileRequest> request;
};
// The command object exactly as received, "action" included.
struct SyncFileAction {
    Json command;
};
// The plugin sync of the connection that `generation` names.
struct SyncPluginsAction {
    uint64_t generation = 0;
};
struct RunAutomationAction {
    RunAutomationRequest request;
};

using NodeCommandAction = std::variant<RestartAction, ScanIndividualFileAction, SyncFileAction,
                                       SyncPluginsAction, RunAutomationAction>;

// The command object of one event: the payload's first value (an object as
// it is, none as {}, anything else as {"value": v}) with "action" set to the
// name, in its old place when the payload had one, else last.
Json build_node_command(const SocketPayload& payload, std::string_view action);

// `key`'s text, or when `key` is absent `fallback`'s; a present value of
// another type gives the empty text.
std::string read_command_text(const Json& command, std::string_view key,
                              std::string_view fallback = {});
// The same for flags: only the JSON literal true gives true.
bool read_command_flag(const Json& command, std::string_view key, std::string_view fallback = {});

ScanIndividualFileRequest read_scan_request(const Json& command);
RunAutomationRequest read_automation_request(const Json& command, uint64_t generation);

// Runs {"commands": [...]} in array order and returns the deferred actions.
// `workers` is the locked run state whose workers get the stop requests, or
// null (the stop commands then only log their line).
std::vector<NodeCommandAction> run_node_commands(const Json& list, const Logger& logger,
                                                 NodeRunState* workers, uint64_t generation);

}  // namespace vornu
