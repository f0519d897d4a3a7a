// One pass of the server version check: asking the server for its version.
//
// The node posts its own version and identity to the version-check endpoint.
// Servers without that endpoint (404) are asked through the status endpoint
// and the global settings instead, which tell the version and the auto-update
// settings. A failed pass is described by a VersionCheckError and written by
// log_version_check_error; a 409 means the server refuses this node for good,
// and the process ends. Runs on the calling thread; blocking, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "core/logger.h"
#include "core/process/exit_process.h"
#include "node/configs/config_handler.h"
#include "node/node_management/server_version_info.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr const char* VERSION_CHECK_PATH = "/api/v2/nodes/version-check";
inline constexpr const char* STATUS_PATH = "/api/v2/status";
inline constexpr const char* CRUDDB_PATH = "/api/v2/cruddb";
inline constexpr std::chrono::seconds VERSION_CHECK_TIMEOUT{30};

struct VersionCheckError {
    enum class Kind { BadStatus, Request, Invalid };
    Kind kind = Kind::Invalid;
    uint16_t status = 0;  // BadStatus
    std::string text;     // BadStatus: the reply body; otherwise the message
};

// {"data": {nodeVersion, nodeEngine, protocolVersion, nodeID, nodeName,
// nodeType, inDocker, processPid}}
Json build_version_check_request(const NodeConfig& config);
// {"data": {collection, mode, docID}} of the global settings
Json build_global_settings_request();

// The server's version record, or why the pass failed.
std::variant<ServerVersionInfo, VersionCheckError> request_server_version(
    const ServerConnection& connection, const NodeConfig& config, const Logger& logger);

// For a 409: the reply's trimmed `message` text when it has one, else the
// fixed text. Nothing for any other status.
std::optional<std::string> version_check_409_message(const VersionCheckError& error);

// Writes the failure at ERROR; for a 409 then ends the process with code 1.
void log_version_check_error(const VersionCheckError& error, const Logger& logger,
                             const ExitProcess& exit = exit_process);

}  // namespace vornu
