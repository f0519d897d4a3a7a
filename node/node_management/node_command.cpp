/*
 * Turns socket events and command lists into command objects, typed requests and deferred actions.
 * build_node_command makes the object of one event. command_member finds a field by its key or
 * fallback key, read_command_text and read_command_flag read its value, and read_scan_request and
 * read_automation_request build typed requests from those readers. run_node_commands walks the
 * list in order, hands kill and cancel requests to the workers of the locked run state, and
 * collects the other known commands as actions.
 */
#include "node/node_management/node_command.h"

#include <utility>

#include "core/file_scanner/resolution_classes.h"
#include "node/node_management/socket_events.h"
#include "node/workers/state/worker_stop_requests.h"

namespace vornu {
namespace {

// The member under `key`, else under `fallback` when `key` is absent.
const Json* command_member(const Json& command, std::string_view key, std::string_view fallback) {
    // A non-object command yields null, so every reader built on this returns its default.
    if (!command.is_object()) return nullptr;
    if (auto it = command.find(key); it != command.end()) return &*it;
    // The fallback is read only when the key is absent: with {"requestID": 5, "requestId": "a"}
    // the key is present but not text, so the result is empty, not "a".
    if (fallback.empty()) return nullptr;
    if (auto it = command.find(fallback); it != command.end()) return &*it;
    return nullptr;
}

// A present value is returned whatever its type, null included; only a missing key or a non-object
// command gives the fallback.
Json copied_member(const Json& command, std::string_view key, Json fallback) {
    if (command.is_object())
        if (auto it = command.find(key); it != command.end()) return *it;
    return fallback;
}

}  // namespace

Json build_node_command(const SocketPayload& payload, std::string_view action) {
    const auto value = first_payload_value(payload);
    Json command = Json::object();
    // Examples: payload {"a":1} gives {"a":1,"action":name}, payload 42 gives
    // {"value":42,"action":name}, and no value gives {"action":name}; any "action" already in the
    // payload is overwritten.
    if (value && value->is_object()) {
        command = *value;
    } else if (value) {
        command["value"] = *value;
    }
    // operator[] keeps an existing key in its place and appends a new one.
    command["action"] = std::string(action);
    return command;
}

std::string read_command_text(const Json& command, std::string_view key,
                              std::string_view fallback) {
    const Json* member = command_member(command, key, fallback);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

bool read_command_flag(const Json& command, std::string_view key, std::string_view fallback) {
    const Json* member = command_member(command, key, fallback);
    return member && member->is_boolean() && member->get<bool>();
}

ScanIndividualFileRequest read_scan_request(const Json& command) {
    ScanIndividualFileRequest request;
    request.requestID = read_command_text(command, "requestID", "requestId");
    request.file = copied_member(command, "file", Json::object());
    // Only the three switches count; other keys of any type are ignored.
    const Json given = copied_member(command, "scanTypes", Json::object());
    // A non-object scanTypes is handed on unchanged; an object is cut down to the three switches,
    // so {"mediaInfoScan": true, "foo": 1} becomes {"mediaInfoScan": true}.
    Json switches = given.is_object() ? Json::object() : given;
    for (const char* key : {"mediaInfoScan", "exifToolScan", "closedCaptionScan"})
        if (given.is_object() && given.contains(key)) switches[key] = given.at(key);
    // If the switches do not deserialize, the request keeps its default scan types.
    if (auto types = deserialize_scan_types(switches)) request.scanTypes = std::move(*types);
    request.librarySettings = copied_member(command, "librarySettings", Json::object());
    // Missing boundaries fall back to the default resolution classes, while any present value,
    // even a malformed one, is taken as it is.
    request.resBoundaries = copied_member(command, "resBoundaries", default_res_boundaries());
    // verboseLogs has no fallback key, so only the camel-case spelling is read.
    request.verboseLogs = read_command_flag(command, "verboseLogs");
    return request;
}

RunAutomationRequest read_automation_request(const Json& command, uint64_t generation) {
    RunAutomationRequest request;
    // Each field accepts its camel-case name first and its snake-case name only when the former is
    // absent.
    request.priorityFileId = read_command_text(command, "priorityFileId", "priority_file_id");
    request.runId = read_command_text(command, "runId", "run_id");
    request.bypassWorkerLimits =
        read_command_flag(command, "bypassWorkerLimits", "bypass_worker_limits");
    // The generation is stamped at dispatch, so the action stays tied to the connection that
    // delivered it.
    request.connection_generation = generation;
    return request;
}

std::vector<NodeCommandAction> run_node_commands(const Json& list, const Logger& logger,
                                                 NodeRunState* workers, uint64_t generation) {
    std::vector<NodeCommandAction> actions;
    Json commands = Json::array();
    // A missing or non-array "commands" leaves the list empty and returns no actions.
    if (list.is_object())
        if (auto it = list.find("commands"); it != list.end() && it->is_array()) commands = *it;

    for (const Json& command : commands) {
        // A command without a text "action" reads as the empty name and ends in the
        // unknown-command warning.
        const std::string action = read_command_text(command, "action");
        if (action == "restart") {
            actions.emplace_back(RestartAction{});
        } else if (action == "syncFile") {
            // The whole command object is kept, "action" included, for the action's handler.
            actions.emplace_back(SyncFileAction{command});
        } else if (action == "killWorker") {
            const std::string id = read_command_text(command, "workerID", "workerId");
            log_info(logger, "Node kill worker command received: " + id);
            // With null workers the command is only logged, and no worker is stopped.
            if (workers) kill_worker(workers->workers, id, logger);
        } else if (action == "syncPlugins") {
            actions.emplace_back(SyncPluginsAction{generation});
        } else if (action == "runAutomation") {
            actions.emplace_back(RunAutomationAction{read_automation_request(command, generation)});
        } else if (action == "cancelWorkerItem") {
            const std::string id = read_command_text(command, "workerID", "workerId");
            const std::string cause = read_command_text(command, "cause");
            log_info(logger,
                     "Node cancel worker item command received: " + id + ", cause: " + cause);
            if (workers) cancel_worker_item(workers->workers, id, cause, logger);
        } else if (action == "scanIndividualFile") {
            // The request is parsed now and held as a shared, read-only object inside the action.
            actions.emplace_back(ScanIndividualFileAction{
                std::make_shared<const ScanIndividualFileRequest>(read_scan_request(command))});
        } else {
            log_warn(logger, "Unknown node command received: " + action);
        }
    }
    return actions;
}

}  // namespace vornu
