/*
 * Keeps the node configuration as compact JSON in one environment variable and reads or updates it
 * by key. Every read parses the variable anew; parse_env_config decides between an object,
 * silence, and an error message that is printed on standard error afterwards. Updates go through
 * env_update, so the parse, change and rewrite happen as one step.
 */
#include "core/config/env_config.h"

#include "core/console.h"
#include "core/env.h"
#include "core/json_access.h"
#include "core/utf8.h"

namespace vornu {
namespace {

struct ParsedEnvConfig {
    std::optional<Json> object;
    std::string complaint;  // the reader's error, for standard error
};

ParsedEnvConfig parse_env_config(const std::optional<std::string>& text) {
    // An unset, empty or non-UTF-8 value gives nothing and no message.
    if (!text || text->empty() || !is_valid_utf8(*text)) return {};
    try {
        Json value = Json::parse(*text);
        if (value.is_object()) return {std::move(value), {}};
        return {std::nullopt,
                "vornuConfig is not a JSON object, found " + std::string(value.type_name()) + "\n"};
    } catch (const Json::exception& e) {
        return {std::nullopt, std::string(e.what()) + "\n"};
    }
}

}  // namespace

Status export_config_to_env(const Json& object) {
    env_set(kEnvConfigVariable, json_dump_compact(object));
    return {};
}

std::optional<Json> read_env_config() {
    ParsedEnvConfig parsed = parse_env_config(env_raw(kEnvConfigVariable));
    if (!parsed.complaint.empty()) console_write_err(parsed.complaint);
    return std::move(parsed.object);
}

Json env_config_or_empty() {
    auto object = read_env_config();
    return object ? std::move(*object) : Json::object();
}

Json get_env_config_value(const std::string& key) {
    auto object = read_env_config();
    // The empty text here is distinct from the null returned for an absent key.
    if (!object) return Json("");
    auto it = object->find(key);
    return it == object->end() ? Json(nullptr) : *it;
}

void set_env_config_value(const std::string& key, Json value) {
    std::string complaint;
    env_update(kEnvConfigVariable, [&](std::optional<std::string> current) {
        ParsedEnvConfig parsed = parse_env_config(current);
        complaint = std::move(parsed.complaint);
        // Without a parsed object the variable is written back unchanged.
        if (!parsed.object) return current;
        (*parsed.object)[key] = std::move(value);
        return std::optional<std::string>(json_dump_compact(*parsed.object));
    });
    // The message is printed only once env_update has returned.
    if (!complaint.empty()) console_write_err(complaint);
}

Json redact_config_secrets(const Json& object) {
    Json out = object;
    if (!out.is_object()) return out;
    for (const char* key : {"apiKey", "authSecretKey", "seededApiKey"}) {
        auto it = out.find(key);
        // Only set values are masked, so an empty key or false stays as it is.
        if (it != out.end() && json_truthy(*it)) *it = "*****";
    }
    return out;
}

}  // namespace vornu
