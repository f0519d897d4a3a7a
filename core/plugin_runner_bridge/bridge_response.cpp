/*
 * Reads a runner's reply into a BridgeRunnerResponse, and finds where a JSON object ends inside
 * text. The reply is either an object with ok, value, error and optionally details, or a
 * three-element array [ok, value, error]. A repeated known member of the top-level object makes
 * the reply unreadable, and a null value or error counts as absent.
 */
#include "core/plugin_runner_bridge/bridge_response.h"

#include <fmt/format.h>

#include <set>

#include "core/json_errors.h"

namespace vornu {
namespace {

constexpr std::string_view kRecord = "BridgeRunnerResponse";

Result<bool> read_ok(const Json& value) {
    if (!value.is_boolean()) return make_error(json_invalid_type(value, kExpectBool));
    return value.get<bool>();
}

Result<std::optional<std::string>> read_error(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return make_error(json_invalid_type(value, kExpectString));
    return std::optional<std::string>(value.get<std::string>());
}

std::optional<Json> read_value(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value;
}

}  // namespace

Result<BridgeRunnerResponse> parse_bridge_response(std::string_view text, bool read_details) {
    // Duplicate members of the reply itself make it unreadable; the parser
    // would silently keep the last one.
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    // Depth-1 key events are the members of the outermost object; members of nested values and
    // unknown members may repeat. Only the first duplicate is kept for the message, e.g.
    // {"ok":true,"ok":false} fails with "duplicate field `ok`".
    const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !duplicate) {
            const std::string key = parsed.get<std::string>();
            const bool known = key == "ok" || key == "value" || key == "error" ||
                               (read_details && key == "details");
            if (known && !seen.insert(key).second) {
                duplicate = key;
            }
        }
        // Returning true keeps every value; the callback only watches.
        return true;
    };
    Json json;
    try {
        json = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return make_error(e.what());
    }
    if (duplicate) return make_error(fmt::format("duplicate field `{}`", *duplicate));

    BridgeRunnerResponse response;
    if (json.is_object()) {
        const auto ok = json.find("ok");
        // ok is the one required member; value, error and details may be left out.
        if (ok == json.end()) return make_error(json_missing_field("ok"));
        auto ok_value = read_ok(*ok);
        if (!ok_value) return Error{ok_value.error()};
        response.ok = *ok_value;
        if (const auto value = json.find("value"); value != json.end()) {
            response.value = read_value(*value);
        }
        if (const auto error = json.find("error"); error != json.end()) {
            auto error_value = read_error(*error);
            if (!error_value) return Error{error_value.error()};
            response.error = std::move(*error_value);
        }
        if (read_details) {
            if (const auto details = json.find("details"); details != json.end()) {
                response.details = read_value(*details);
            }
        }
        return response;
    }
    // The array form has no details slot, so read_details has no effect on it.
    if (json.is_array()) {
        if (json.size() != 3) {
            return make_error(json_invalid_length(json.size(), expect_struct_elements(kRecord, 3)));
        }
        auto ok_value = read_ok(json[0]);
        if (!ok_value) return Error{ok_value.error()};
        response.ok = *ok_value;
        response.value = read_value(json[1]);
        auto error_value = read_error(json[2]);
        if (!error_value) return Error{error_value.error()};
        response.error = std::move(*error_value);
        return response;
    }
    // Any other top-level value, such as a number or a text, is not a reply.
    return make_error(json_invalid_type(json, expect_struct(kRecord)));
}

std::optional<size_t> json_object_extent(std::string_view text, size_t start) {
    // Scans from start while tracking strings, so braces inside quoted text (escaped quotes
    // included) are not counted. It returns one past the brace that closes the object, e.g.
    // {"a":"}"} from 0 gives 9, and nothing when the text ends first.
    size_t depth = 0;
    bool in_string = false;
    bool escape = false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escape = true;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth <= 1) return i + 1;
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace vornu
