// The server's answer to "which version do you run?" and its auto-update
// settings, read from reply texts.
//
// Readers are lenient: a text that is not JSON, a missing key or a value of
// another type gives the field's default; only a blank `version` makes the
// version reply unusable. Texts stay as received (not trimmed). Pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct ServerVersionInfo {
    std::string requiredVersion = "latest";
    std::string status;
    bool isProduction = false;
    std::string os;
    std::string version;
    std::string buildDate;
    uint64_t uptime = 0;
    bool autoUpdateNodes = false;
    std::string serverEngine;
    std::string protocolVersion;
    std::string message;
};

struct AutoUpdateSettings {
    bool autoUpdateNodes = false;
    std::string autoUpdateServerVersion = "latest";
};

// Fails with "Failed to get Server version" when `version` is blank.
Result<ServerVersionInfo> parse_server_version(std::string_view replyText);

// The global settings document; defaults when the text is not JSON.
AutoUpdateSettings parse_auto_update_settings(std::string_view replyText);
AutoUpdateSettings auto_update_settings_from_json(const Json& settings);

}  // namespace vornu
