/*
 * Small readers and writers over single members of caller-owned JSON values. Every key lookup goes
 * through find_member, which turns a non-object or a missing key into a null pointer, so each
 * reader only has to check the member's type.
 */
#include "core/json_access.h"

namespace vornu {
namespace {

// Null both for a value that is not an object and for an absent key, so callers need only one
// test.
const Json* find_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return true;
        // Null and discarded values land here and count as false.
        default:
            return false;
    }
}

std::string value_to_text_or_undefined(const std::optional<Json>& value) {
    if (!value) return "undefined";
    // A text comes back bare, without quotes, while any other value is dumped: 5 gives "5", null
    // gives "null", the text "a" gives a.
    if (value->is_string()) return value->get<std::string>();
    return json_dump_compact(*value);
}

bool json_get_bool(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    return member && member->is_boolean() && member->get<bool>();
}

std::string json_get_string(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member || !member->is_string()) return {};
    return member->get<std::string>();
}

std::string json_get_string_at(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    // The object test comes first, so an array or a scalar gives the empty text without being
    // looked into.
    if (!value.is_object() || !value.contains(at)) return {};
    const Json& found = value.at(at);
    return found.is_string() ? found.get<std::string>() : std::string();
}

std::optional<std::string> json_get_opt_string(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<double> json_get_f64(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member || !member->is_number()) return std::nullopt;
    return member->get<double>();
}

void json_set(Json& value, std::string_view key, Json member) {
    // Any previous non-object content, an array say, is thrown away before the key is set.
    if (!value.is_object()) value = Json::object();
    value[std::string(key)] = std::move(member);
}

void json_extend_object(Json& value, Json extra) {
    // The value is converted before extra is checked, so a non-object value becomes {} even when
    // extra is then dropped.
    if (!value.is_object()) value = Json::object();
    if (!extra.is_object()) return;
    for (auto& [key, member] : extra.items())
        json_set(value, key, std::move(member));
}

std::string fallback_to_json_file(std::string text, const Json& record) {
    if (!text.empty()) return text;
    return json_get_string(record, "file");
}

std::string fallback_to_json_id(std::string text, const Json& record) {
    if (!text.empty()) return text;
    return json_get_string(record, "_id");
}

std::string fallback_to_clone(std::string text, std::string_view other) {
    if (!text.empty()) return text;
    return std::string(other);
}

std::string fallback_to_plugin_name(std::string text, const Json& record) {
    if (!text.empty()) return text;
    std::string name = json_get_string(record, "pluginName");
    // An empty or missing pluginName gives the fixed label, so the result is never empty.
    return name.empty() ? "Flow plugin" : name;
}

}  // namespace vornu
