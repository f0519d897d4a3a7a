// The node's JSON value type and the few rules it adds to it.
//
// Objects keep insertion order (ordered_json). Removing a key goes through
// json_object_remove, which moves the object's last entry into the removed
// key's place (the order the server and the runner see). Dumps replace invalid
// UTF-8 instead of throwing. Pure functions on caller-owned values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornu {

using Json = nlohmann::ordered_json;

// Removes `key` from the object: the last entry takes its place, all others
// keep their position. Returns the removed value, or nothing when absent (or
// when the value is not an object).
std::optional<Json> json_object_remove(Json& object, std::string_view key);

// Compact text, no spaces.
std::string json_dump_compact(const Json& value);
// Pretty text, two spaces of indentation.
std::string json_dump_pretty(const Json& value);

}  // namespace vornu
