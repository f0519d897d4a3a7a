// Accessors that read or change one member of a JSON value, and fallbacks
// that fill an empty text from a JSON record.
//
// Readers never fail: a value that is not an object, a missing key or a member
// of another type gives false, the empty text or nothing. Writers turn a
// non-object into an empty object first; an existing key keeps its position,
// a new key is appended. Pure functions on caller-owned values, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

bool json_get_bool(const Json& value, std::string_view key);
std::string json_get_string(const Json& value, std::string_view key);
// Like json_get_string, but a missing key or a member that is not a text is
// nothing rather than the empty text.
std::optional<std::string> json_get_opt_string(const Json& value, std::string_view key);
// The text at a JSON pointer such as "/file/_id"; the empty text when `value`
// is not an object, nothing is there, or what is there is not a text.
std::string json_get_string_at(const Json& value, const char* pointer);
// Integers are converted, fractional numbers kept.
std::optional<double> json_get_f64(const Json& value, std::string_view key);

// The script truth of a value, as plugins and the server mean it: null and
// false, 0 and the empty text are false; any other number or text, every
// list and object are true.
bool json_truthy(const Json& value);

void json_set(Json& value, std::string_view key, Json member);
// Sets each member of `extra` on `value` in `extra`'s order; an `extra` that
// is not an object is dropped.
void json_extend_object(Json& value, Json extra);

// A text as it is, any other value (null too) as compact JSON, "undefined"
// when absent.
std::string value_to_text_or_undefined(const std::optional<Json>& value);

// Each returns `text` when it is not empty, else the fallback.
std::string fallback_to_json_file(std::string text, const Json& record);
std::string fallback_to_json_id(std::string text, const Json& record);
std::string fallback_to_clone(std::string text, std::string_view other);
// "pluginName" of the record, else "Flow plugin".
std::string fallback_to_plugin_name(std::string text, const Json& record);

}  // namespace vornu
