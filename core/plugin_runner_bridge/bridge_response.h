// The runner's reply record of the one-shot request protocol and how it is
// read from text.
//
// A reply is {"ok": bool, "value": any, "error": text} (null `value` and
// `error` count as absent, other members are ignored, a member given twice
// makes it unreadable) or the array [ok, value, error]. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct BridgeRunnerResponse {
    bool ok = false;
    std::optional<Json> value;
    std::optional<std::string> error;
    std::optional<Json> details;  // read only when asked (the call protocol's reply)
};

// Reads the whole text as one reply; the error is the JSON reader's text.
// With `read_details`, "details" is a member of the reply too (null counts
// as absent, given twice makes the reply unreadable).
Result<BridgeRunnerResponse> parse_bridge_response(std::string_view text,
                                                   bool read_details = false);

// Where the JSON object opening at text[start] ('{') ends: the index just past
// its matching closing brace, braces inside strings not counted; nothing when
// the text ends first.
std::optional<size_t> json_object_extent(std::string_view text, size_t start);

}  // namespace vornu
