// Error texts of the JSON record readers, worded as the node's JSON reader
// words them. A reader stops at its first fault and returns one of these:
//   "missing field `{key}`"
//   "invalid type: {found}, expected {expectation}"
//   "invalid value: {found}, expected {expectation}"
//   "invalid length {n}, expected {expectation}"
// `found` names the JSON value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "text", sequence, map.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

// A text with quotes, backslashes and control characters escaped (\" \\ \n
// \u{1}), so where a quoted text ends stays plain to see in a message.
std::string escape_text_for_display(std::string_view text);

// How an error text names a JSON value that was found.
std::string describe_json_value(const Json& value);

std::string json_missing_field(std::string_view key);
std::string json_invalid_type(const Json& found, std::string_view expected);
std::string json_invalid_value(const Json& found, std::string_view expected);
std::string json_invalid_length(size_t length, std::string_view expected);

// Common expectations.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

// "struct Name" and, for a record given as an array, "struct Name with N elements".
std::string expect_struct(std::string_view name);
std::string expect_struct_elements(std::string_view name, size_t count);

}  // namespace vornu
