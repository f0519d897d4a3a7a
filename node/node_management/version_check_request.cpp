/*
 * Asks the server for its version record. The node first posts its identity to the version-check
 * endpoint. A 404 from there switches to the status endpoint plus a global-settings read, and the
 * settings' auto-update fields are merged into the parsed version. Failures are folded into a
 * VersionCheckError of one of three kinds through small helpers. log_version_check_error turns any
 * error into one ERROR line, and for a 409 also calls the given exit with code 1.
 */
#include "node/node_management/version_check_request.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/env_flags.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"
#include "node/utils/do_request.h"
#include "node/utils/json_posts.h"

namespace vornu {
namespace {

bool is_success(uint16_t status) {
    return status >= 200 && status <= 299;
}

// BadStatus keeps the HTTP status and the reply body. The other kinds leave status 0 and carry a
// message.
VersionCheckError bad_status(uint16_t status, std::string body) {
    return {VersionCheckError::Kind::BadStatus, status, std::move(body)};
}

VersionCheckError request_failed(std::string message) {
    return {VersionCheckError::Kind::Request, 0, std::move(message)};
}

VersionCheckError invalid(std::string message) {
    return {VersionCheckError::Kind::Invalid, 0, std::move(message)};
}

// Older servers: the version from the status endpoint, the auto-update
// settings from the global settings.
std::variant<ServerVersionInfo, VersionCheckError> request_through_status(
    const ServerConnection& connection) {
    // The status request gets its own RequestTimeouts, whose last two entries are
    // VERSION_CHECK_TIMEOUT.
    const RequestTimeouts timeouts{30000, VERSION_CHECK_TIMEOUT, VERSION_CHECK_TIMEOUT};
    const auto status =
        send_server_request(connection, "GET", STATUS_PATH, std::nullopt, "", timeouts);
    if (!status) return request_failed(status.error());
    // The body is converted lossily before the status test, so a failing status still carries
    // readable text.
    std::string statusText = to_utf8_lossy(status->body);
    if (!is_success(status->status)) return bad_status(status->status, std::move(statusText));

    // The settings are fetched only after the status reply succeeded, and either request failing
    // ends the pass.
    const auto settings = post_json_read_text(
        connection, CRUDDB_PATH, build_global_settings_request(), VERSION_CHECK_TIMEOUT);
    if (!settings) return request_failed(settings.error());
    if (!is_success(settings->status)) return bad_status(settings->status, settings->text);

    // Parsing happens only after both requests succeed, so an unparsable status body surfaces as
    // Invalid even though the settings were already read.
    auto info = parse_server_version(statusText);
    if (!info) return invalid(info.error());
    const AutoUpdateSettings autoUpdate = parse_auto_update_settings(settings->text);
    // In this path the required version and the node auto-update flag come from the global
    // settings, not from the status body.
    info->requiredVersion = autoUpdate.autoUpdateServerVersion;
    info->autoUpdateNodes = autoUpdate.autoUpdateNodes;
    return std::move(*info);
}

}  // namespace

Json build_version_check_request(const NodeConfig& config) {
    Json data = Json::object();
    data["nodeVersion"] = app_version();
    data["nodeEngine"] = "vask";
    data["protocolVersion"] = "vask-bootstrap-1";
    data["nodeID"] = config.nodeID;
    data["nodeName"] = config.nodeName;
    data["nodeType"] = config.nodeType;
    data["inDocker"] = in_container();
    // The pid is stored as an unsigned 64-bit number.
    data["processPid"] = static_cast<uint64_t>(::getpid());
    Json request = Json::object();
    request["data"] = std::move(data);
    return request;
}

Json build_global_settings_request() {
    Json data = Json::object();
    data["collection"] = "SettingsGlobalJSONDB";
    data["mode"] = "getById";
    data["docID"] = "globalsettings";
    Json request = Json::object();
    request["data"] = std::move(data);
    return request;
}

std::variant<ServerVersionInfo, VersionCheckError> request_server_version(
    const ServerConnection& connection, const NodeConfig& config, const Logger& logger) {
    const auto reply = post_json_read_text(
        connection, VERSION_CHECK_PATH, build_version_check_request(config), VERSION_CHECK_TIMEOUT);
    if (!reply) return request_failed(reply.error());
    // Only a 404 triggers the fallback. Any other non-2xx status is returned as BadStatus with the
    // reply text.
    if (reply->status == 404) {
        log_info(logger,
                 "version-check endpoint not found, using fallback to status endpoint for "
                 "backwards compatibility");
        return request_through_status(connection);
    }
    if (!is_success(reply->status)) return bad_status(reply->status, reply->text);
    auto info = parse_server_version(reply->text);
    if (!info) return invalid(info.error());
    return std::move(*info);
}

std::optional<std::string> version_check_409_message(const VersionCheckError& error) {
    if (error.kind != VersionCheckError::Kind::BadStatus || error.status != 409)
        return std::nullopt;
    // Parsing does not throw. A body that is not a JSON object, or has no non-blank string
    // "message", falls through to the fixed text.
    const Json body = Json::parse(error.text, nullptr, false);
    if (body.is_object()) {
        const auto message = body.find("message");
        if (message != body.end() && message->is_string()) {
            const std::string text = trimmed_unicode(message->get_ref<const std::string&>());
            if (!text.empty()) return text;
        }
    }
    return "Server rejected Vornu Node version check with HTTP 409";
}

void log_version_check_error(const VersionCheckError& error, const Logger& logger,
                             const ExitProcess& exit) {
    // A 409 is handled first. The return after exit keeps an ExitProcess that does return from
    // also writing the generic line below.
    if (const auto rejected = version_check_409_message(error)) {
        log_error(logger, *rejected);
        exit(1);
        return;
    }
    // A 401 gets a fixed hint about the API key. Other statuses show the code and body, and
    // Request or Invalid errors show only their message.
    if (error.kind == VersionCheckError::Kind::BadStatus && error.status == 401) {
        log_error(logger, "Server returned 401 Unauthorized. Please double check your API key.");
    } else if (error.kind == VersionCheckError::Kind::BadStatus) {
        log_error(logger, fmt::format("Server returned HTTP {}: {}", error.status, error.text));
    } else {
        log_error(logger, error.text);
    }
}

}  // namespace vornu
