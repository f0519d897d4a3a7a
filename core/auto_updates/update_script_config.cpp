/*
 * Turns the update script's configuration into one compact JSON object. Every path is checked for
 * valid UTF-8, and ordered_json keeps the keys in insertion order.
 */
#include "core/auto_updates/update_script_config.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace vornu {

Status serialize_update_script_config(const UpdateScriptConfig& config, std::string& out) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    auto path = [&record](const char* key, const std::filesystem::path& value) {
        if (!is_valid_utf8(value.native())) return false;
        record[key] = value.native();
        return true;
    };
    if (!path("launchExeDir", config.launchExeDir) ||
        !path("launchExePath", config.launchExePath) || !path("logPathDir", config.logPathDir) ||
        !path("appsDir", config.appsDir))
        return make_error(INVALID_UTF8_PATH);
    // This key is inserted here, between appsDir and toDeletePath, so the written key order
    // follows the struct.
    record["config"] = {{"name", config.moduleName}};
    if (!path("toDeletePath", config.toDeletePath)) return make_error(INVALID_UTF8_PATH);
    record["action"] = config.action;
    record["killAllProcessesDuringUpdate"] = config.killAllProcessesDuringUpdate;
    if (!path("signalFilePath", config.signalFilePath)) return make_error(INVALID_UTF8_PATH);
    record["inDocker"] = config.inDocker;
    record["underServiceManager"] = config.underServiceManager;
    // Nothing is appended until every path has passed. dump writes no indent, keeps non-ASCII text
    // as is, and replaces invalid UTF-8 in the unchecked strings instead of throwing.
    out += record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return {};
}

}  // namespace vornu
