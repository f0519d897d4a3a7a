/*
 * Builds one insertion-ordered object of a plugin's input values: the defaults from its
 * definitions first, then the saved values written over them. Both readers only pick out the
 * members that feed build_plugin_input_values, so a missing or ill-typed member just supplies
 * nothing.
 */
#include "core/plugin_inputs.h"

namespace vornu {
namespace {

std::optional<std::vector<Json>> array_member(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return std::nullopt;
    return std::vector<Json>(it->begin(), it->end());
}

std::optional<Json> object_member(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_object()) return std::nullopt;
    return *it;
}

}  // namespace

Json build_plugin_input_values(const std::optional<std::vector<Json>>& definitions,
                               const std::optional<Json>& saved) {
    // ordered_json's operator[] replaces in place and appends new keys.
    Json values = Json::object();
    if (definitions) {
        for (const Json& definition : *definitions) {
            if (!definition.is_object()) continue;
            auto name = definition.find("name");
            auto value = definition.find("defaultValue");
            // A definition needs a text name and some defaultValue member; a null defaultValue
            // still counts, while a missing one is skipped.
            if (name == definition.end() || !name->is_string() || value == definition.end())
                continue;
            values[name->get<std::string>()] = *value;
        }
    }
    // Saved values win. With defaults {a:1,b:2} and saved {b:5,c:3} the result is {a:1,b:5,c:3},
    // and b keeps its default's place.
    if (saved && saved->is_object()) {
        for (const auto& [name, value] : saved->items())
            values[name] = value;
    }
    return values;
}

Json read_plugin_inputs(const Json& flow_plugin) {
    auto definitions = array_member(flow_plugin, "inputs");
    // The capitalised key is read only when "inputs" is missing or not an array.
    if (!definitions) definitions = array_member(flow_plugin, "Inputs");
    return build_plugin_input_values(definitions, object_member(flow_plugin, "inputsDB"));
}

Json read_classic_plugin_inputs(const Json& details, const Json& plugin) {
    return build_plugin_input_values(array_member(details, "Inputs"),
                                     object_member(plugin, "InputsDB"));
}

}  // namespace vornu
