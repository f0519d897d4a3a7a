/*
 * Reads the server's version reply and its auto-update settings without ever throwing.
 * parse_or_null turns text that is not JSON into a null Json. Each field reader then starts from
 * member(), which returns nothing for a non-object, a missing key or a value of the wrong type. As
 * a result, parse_server_version fills every field with its value or its default, and it rejects
 * the reply only at the end, on a blank version.
 */
#include "node/node_management/server_version_info.h"

#include "core/trim_unicode.h"

namespace vornu {
namespace {

Json parse_or_null(std::string_view text) {
    // The non-throwing parse marks bad text as discarded; mapping that to null makes member()
    // return nullptr for the whole reply.
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

const Json* member(const Json& object, const char* key) {
    // Null, array, string and number documents all give nullptr here, so the callers need no type
    // checks of their own.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// "latest" also for an empty text.
std::string version_request_or_latest(const Json& object, const char* key) {
    std::string text = text_or(object, key, "");
    return text.empty() ? "latest" : text;
}

bool bool_or_false(const Json& object, const char* key) {
    const Json* value = member(object, key);
    // Only a JSON boolean counts: the string "true" or the number 1 gives false.
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

Result<ServerVersionInfo> parse_server_version(std::string_view replyText) {
    const Json reply = parse_or_null(replyText);
    ServerVersionInfo info;
    info.requiredVersion = version_request_or_latest(reply, "requiredVersion");
    info.status = text_or(reply, "status", "");
    info.isProduction = bool_or_false(reply, "isProduction");
    info.os = text_or(reply, "os", "");
    info.version = text_or(reply, "version", "");
    info.buildDate = text_or(reply, "buildDate", "");
    // Only a non-negative integer is taken; -5 or 12.5 leaves the uptime at 0.
    if (const Json* uptime = member(reply, "uptime"); uptime && uptime->is_number_unsigned())
        info.uptime = uptime->get<uint64_t>();
    info.autoUpdateNodes = bool_or_false(reply, "autoUpdateNodes");
    info.serverEngine = text_or(reply, "serverEngine", "");
    info.protocolVersion = text_or(reply, "protocolVersion", "");
    info.message = text_or(reply, "message", "");
    // The check trims, but the stored field does not: "  " fails, while "2.0 " passes and is kept
    // as "2.0 ".
    if (trim_unicode_space(info.version).empty()) return make_error("Failed to get Server version");
    return info;
}

AutoUpdateSettings auto_update_settings_from_json(const Json& settings) {
    // The braces follow the field order of AutoUpdateSettings: autoUpdateNodes first, then
    // autoUpdateServerVersion.
    return {bool_or_false(settings, "autoUpdateNodes"),
            version_request_or_latest(settings, "autoUpdateServerVersion")};
}

AutoUpdateSettings parse_auto_update_settings(std::string_view replyText) {
    return auto_update_settings_from_json(parse_or_null(replyText));
}

}  // namespace vornu
