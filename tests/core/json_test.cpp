/*
 * Tests json_object_remove and the compact and pretty dump helpers. json_object_remove returns the
 * removed value and fills the gap by moving the last entry into it, rather than shifting the later
 * entries up.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(JsonObjectRemove, LastEntryTakesTheRemovedPlace) {
    struct Case {
        const char* start;
        const char* key;
        std::optional<Json> removed;
        const char* after;
    };
    // Removing "b" from a,b,c,d leaves a,d,c, with d moved into b's slot. Removing the last key
    // leaves the others in order. An absent key, an empty object or an array gives std::nullopt
    // and changes nothing.
    const Case cases[] = {
        {R"({"a":1,"b":2,"c":3,"d":4})", "b", Json(2), R"({"a":1,"d":4,"c":3})"},
        {R"({"a":1,"b":2,"c":3,"d":4})", "a", Json(1), R"({"d":4,"b":2,"c":3})"},
        {R"({"a":1,"b":2,"c":3,"d":4})", "d", Json(4), R"({"a":1,"b":2,"c":3})"},
        {R"({"a":1,"b":{"x":[1]}})", "b", Json::parse(R"({"x":[1]})"), R"({"a":1})"},
        {R"({"a":1,"b":2})", "z", std::nullopt, R"({"a":1,"b":2})"},
        {R"({"only":null})", "only", Json(nullptr), R"({})"},
        {R"({})", "a", std::nullopt, R"({})"},
        {R"([1,2])", "a", std::nullopt, R"([1,2])"},
    };
    for (const auto& c : cases) {
        Json object = Json::parse(c.start);
        EXPECT_EQ(json_object_remove(object, c.key), c.removed) << c.start << " - " << c.key;
        EXPECT_EQ(json_dump_compact(object), c.after) << c.start << " - " << c.key;
    }
}

TEST(JsonObjectRemove, ObjectStaysUsableAfterwards) {
    Json object = Json::parse(R"({"a":1,"b":2,"c":3})");
    // After a removal, new keys still append at the end and existing keys update in place. at()
    // still finds "c", so lookup survives the reordering.
    json_object_remove(object, "a");
    object["a"] = 5;
    object["b"] = 7;
    EXPECT_EQ(json_dump_compact(object), R"({"c":3,"b":7,"a":5})");
    EXPECT_EQ(object.at("c"), 3);
}

TEST(JsonDump, CompactPrettyAndInvalidUtf8) {
    const Json value = Json::parse(R"({"a":[1,2.0],"b":"x"})");
    // Whole floats keep ".0" and the pretty form indents by two spaces. An invalid UTF-8 byte is
    // written as U+FFFD instead of failing.
    EXPECT_EQ(json_dump_compact(value), R"({"a":[1,2.0],"b":"x"})");
    EXPECT_EQ(json_dump_pretty(value), "{\n  \"a\": [\n    1,\n    2.0\n  ],\n  \"b\": \"x\"\n}");
    EXPECT_EQ(json_dump_compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(json_dump_compact(Json(-1.0)), "-1.0");
}

}  // namespace
}  // namespace vornu
