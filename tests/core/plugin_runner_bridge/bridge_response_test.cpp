/*
 * Tests `parse_bridge_response`, which reads a runner reply in either object form `{ok, value,
 * error}` or array form `[ok, value, error]` and returns either a record or an error message. `ok`
 * is a required boolean, and `error` must be text when present. Null for `value` or `error` counts
 * as absent. Repeated top-level fields and trailing text are refused, while unknown members are
 * ignored. An optional second argument makes `details` a known field. `json_object_extent` finds
 * where a JSON object starting at a given offset ends.
 */
#include "core/plugin_runner_bridge/bridge_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(BridgeResponseTest, ReadsObjectAndArrayForms) {
    auto reply = parse_bridge_response(R"({"ok":true,"value":{"a":1},"extra":2})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(*reply->value, Json::parse(R"({"a":1})"));
    EXPECT_FALSE(reply->error);

    reply = parse_bridge_response(R"({"ok":false,"value":null,"error":null})");
    ASSERT_TRUE(reply.ok());
    // An explicit null leaves the optional empty, the same as a missing member.
    EXPECT_FALSE(reply->value);  // null counts as absent
    EXPECT_FALSE(reply->error);

    reply = parse_bridge_response(R"([false,null,"broken"])");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(*reply->error, "broken");
}

TEST(BridgeResponseTest, ErrorsNameTheRecord) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"value":1})", "missing field `ok`"},
        {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"ok":true,"error":5})", "invalid type: integer `5`, expected a string"},
        {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
        {R"({"ok":true,"value":1,"value":2})", "duplicate field `value`"},
        {R"(5)", "invalid type: integer `5`, expected struct BridgeRunnerResponse"},
        {R"([true,1])", "invalid length 2, expected struct BridgeRunnerResponse with 3 elements"},
    };
    for (const Case& c : cases) {
        auto reply = parse_bridge_response(c.text);
        ASSERT_FALSE(reply.ok()) << c.text;
        EXPECT_EQ(reply.error(), c.error) << c.text;
    }
    // Duplicates deeper inside the value are the value's business.
    EXPECT_TRUE(parse_bridge_response(R"({"ok":true,"value":{"ok":1,"ok":2}})").ok());
    EXPECT_FALSE(parse_bridge_response(R"({"ok":true} trailing)").ok());
}

// Without the flag, `details` is an unknown member and is ignored, even when repeated. With the
// flag it is read, so a repeat is refused and a null leaves it empty.
TEST(BridgeResponseTest, DetailsAreReadOnlyWhenAsked) {
    const std::string twice = R"({"ok":false,"details":1,"details":2})";
    auto plain = parse_bridge_response(twice);
    ASSERT_TRUE(plain.ok()) << "an unknown member of the one-shot reply";
    EXPECT_FALSE(plain->details);
    auto with = parse_bridge_response(twice, true);
    ASSERT_FALSE(with.ok());
    EXPECT_EQ(with.error(), "duplicate field `details`");
    auto read = parse_bridge_response(R"({"ok":false,"details":{"flowPluginVariables":{}}})", true);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->details, (Json{{"flowPluginVariables", Json::object()}}));
    auto null_details = parse_bridge_response(R"({"ok":false,"details":null})", true);
    ASSERT_TRUE(null_details.ok());
    EXPECT_FALSE(null_details->details);
}

// The result is one past the closing brace: here the object starts at 2, and `end - 2` is its
// length. Braces and escaped quotes inside strings are skipped, and an object that never closes
// gives nothing.
TEST(BridgeResponseTest, ObjectExtentSkipsBracesInStrings) {
    const std::string text = R"(x {"ok":true,"value":"}\"{"} tail)";
    const auto end = json_object_extent(text, 2);
    ASSERT_TRUE(end);
    EXPECT_EQ(text.substr(2, *end - 2), R"({"ok":true,"value":"}\"{"})");
    EXPECT_FALSE(json_object_extent(R"({"ok":true)", 0));
}

}  // namespace
}  // namespace vornu
