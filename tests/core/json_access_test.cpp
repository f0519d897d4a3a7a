/*
 * Tests small Json helpers. Typed readers fall back to false, empty text or std::nullopt when the
 * record is not an object or the key is missing or of another kind. json_set and
 * json_extend_object keep key order and replace a non-object target with an object. The file also
 * covers json_truthy's script-style truth, the fallback_to_* helpers that fill empty strings, and
 * value_to_text_or_undefined.
 */
#include "core/json_access.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vornu {
namespace {

TEST(JsonAccess, ReadersFallBackOnWrongShapes) {
    const Json record = Json::parse(
        R"({"flag":true,"text":"true","num":-3,"big":18446744073709551615,"frac":2.5,"five":"5"})");
    EXPECT_TRUE(json_get_bool(record, "flag"));
    // The string "true" is not a boolean, so json_get_bool gives false.
    EXPECT_FALSE(json_get_bool(record, "text"));
    EXPECT_FALSE(json_get_bool(record, "missing"));
    EXPECT_FALSE(json_get_bool(Json::array({true}), "flag"));

    EXPECT_EQ(json_get_string(record, "text"), "true");
    // json_get_string returns empty text for a non-string value, so it cannot tell empty from
    // missing. json_get_opt_string below can.
    EXPECT_EQ(json_get_string(record, "num"), "");
    EXPECT_EQ(json_get_string(Json("text"), "text"), "");

    EXPECT_EQ(json_get_opt_string(record, "text"), "true");
    EXPECT_EQ(json_get_opt_string(Json{{"empty", ""}}, "empty"), "");
    EXPECT_EQ(json_get_opt_string(record, "num"), std::nullopt);
    EXPECT_EQ(json_get_opt_string(record, "missing"), std::nullopt);
    EXPECT_EQ(json_get_opt_string(Json::array({"text"}), "text"), std::nullopt);

    EXPECT_EQ(json_get_f64(record, "num"), -3.0);
    // The unsigned integer converts to double too. 18446744073709551615 rounds to 2^64 as a
    // double, and the expected literal rounds the same way.
    EXPECT_EQ(json_get_f64(record, "big"), 18446744073709551615.0);
    EXPECT_EQ(json_get_f64(record, "frac"), 2.5);
    // Numeric text is not parsed, so "5" gives std::nullopt.
    EXPECT_EQ(json_get_f64(record, "five"), std::nullopt);
    EXPECT_EQ(json_get_f64(record, "missing"), std::nullopt);
    EXPECT_EQ(json_get_f64(Json(nullptr), "num"), std::nullopt);
}

TEST(JsonAccess, SetAndExtendKeepOrderAndReplaceNonObjects) {
    struct Case {
        const char* name;
        Json start;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // Setting an existing key overwrites it in place, while a new key goes to the end, even "0".
    // An array or null target becomes an object with only the new key. Extending copies the second
    // object's keys in its order, overwriting existing keys in place. A non-object source leaves
    // an object target unchanged and turns a non-object target into an empty object.
    const Case cases[] = {
        {"set existing key keeps its place", Json::parse(R"({"a":1,"b":2,"c":3})"),
         [](Json& v) { json_set(v, "b", "x"); }, R"({"a":1,"b":"x","c":3})"},
        {"set new key appends", Json::parse(R"({"b":1,"a":2})"),
         [](Json& v) { json_set(v, "0", true); }, R"({"b":1,"a":2,"0":true})"},
        {"set on an array", Json::array({1, 2}), [](Json& v) { json_set(v, "k", 1); },
         R"({"k":1})"},
        {"set on null", Json(nullptr), [](Json& v) { json_set(v, "k", nullptr); }, R"({"k":null})"},
        {"extend in the second's order", Json::parse(R"({"a":1,"b":2})"),
         [](Json& v) { json_extend_object(v, Json::parse(R"({"z":0,"a":9})")); },
         R"({"a":9,"b":2,"z":0})"},
        {"extend a non-object with a non-object", Json("text"),
         [](Json& v) { json_extend_object(v, Json::array({1})); }, R"({})"},
        {"extend an object with a non-object", Json::parse(R"({"a":1})"),
         [](Json& v) { json_extend_object(v, Json(5)); }, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, since the table's start values are const.
        Json value = c.start;
        c.change(value);
        EXPECT_EQ(json_dump_compact(value), c.expected) << c.name;
    }
}

TEST(JsonAccess, TruthAsScriptsMeanIt) {
    // Only null, false, numeric zero (including -0.0) and the empty string are false. Empty arrays
    // and objects count as true, as in JavaScript.
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-0.0, false},
        {0.5, true},
        {7u, true},
        {"", false},
        {"no", true},
        {Json::array(), true},
        {Json::object(), true},
    };
    for (const auto& [value, truth] : cases)
        EXPECT_EQ(json_truthy(value), truth) << value.dump();
}

TEST(JsonAccess, Fallbacks) {
    const Json record = Json::parse(R"({"file":"/m/a.mkv","_id":"id1","pluginName":"Trim"})");
    const Json other = Json::parse(R"({"file":7,"pluginName":""})");
    // A non-empty first argument always wins. Otherwise the record's "file" is used when it is a
    // string, and a non-string such as 7 gives "".
    EXPECT_EQ(fallback_to_json_file("given", record), "given");
    EXPECT_EQ(fallback_to_json_file("", record), "/m/a.mkv");
    EXPECT_EQ(fallback_to_json_file("", other), "");
    EXPECT_EQ(fallback_to_json_id("", record), "id1");
    EXPECT_EQ(fallback_to_json_id("", Json(nullptr)), "");
    EXPECT_EQ(fallback_to_clone("", "copy"), "copy");
    EXPECT_EQ(fallback_to_clone("mine", "copy"), "mine");
    // The plugin name falls back to the fixed "Flow plugin" when the record's "pluginName" is
    // empty or missing. fallback_to_clone just takes its second string when the first is empty.
    EXPECT_EQ(fallback_to_plugin_name("", record), "Trim");
    EXPECT_EQ(fallback_to_plugin_name("", other), "Flow plugin");
    EXPECT_EQ(fallback_to_plugin_name("", Json::object()), "Flow plugin");
    EXPECT_EQ(fallback_to_plugin_name("Mine", Json::object()), "Mine");
}

TEST(JsonAccess, TextOrUndefined) {
    // std::nullopt prints "undefined" and JSON null prints "null". A string prints raw, without
    // quotes, and any other value prints as compact JSON.
    EXPECT_EQ(value_to_text_or_undefined(std::nullopt), "undefined");
    EXPECT_EQ(value_to_text_or_undefined(Json(nullptr)), "null");
    EXPECT_EQ(value_to_text_or_undefined(Json("a b")), "a b");
    EXPECT_EQ(value_to_text_or_undefined(Json{{"k", {1, "x"}}}), R"({"k":[1,"x"]})");
}

}  // namespace
}  // namespace vornu
