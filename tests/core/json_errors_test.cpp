/*
 * Tests the texts used in reader errors. describe_json_value names a found value by its kind and
 * its value. json_missing_field, json_invalid_type, json_invalid_value and json_invalid_length
 * combine such a description with an expectation built from constants such as kExpectString or
 * from expect_struct and expect_struct_elements.
 */
#include "core/json_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornu {
namespace {

TEST(JsonErrors, DescribesFoundValues) {
    const std::pair<Json, std::string> cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json::parse("5"), "integer `5`"},
        {Json::parse("-7"), "integer `-7`"},
        {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(10.0), "floating point `10.0`"},
        {Json(-0.0), "floating point `-0.0`"},
        {Json(0.0), "floating point `0.0`"},
        {Json(1e15), "floating point `1000000000000000.0`"},
        {Json(1e16), "floating point `1e16`"},
        {Json(1.25e20), "floating point `1.25e20`"},
        {Json(123456.789), "floating point `123456.789`"},
        {Json(0.0001), "floating point `0.0001`"},
        {Json(0.00001234), "floating point `0.00001234`"},
        {Json(0.000001), "floating point `1e-6`"},
        {Json(-2.5e-7), "floating point `-2.5e-7`"},
        {Json(0.1 + 0.2), "floating point `0.30000000000000004`"},
        {Json(std::numeric_limits<double>::infinity()), "floating point `inf`"},
        {Json("text"), "string \"text\""},
        {Json(""), "string \"\""},
        {Json("say \"hi\"\\\n\t\x01"), R"(string "say \"hi\"\\\n\t\u{1}")"},
        {Json("caf\xC3\xA9"), "string \"caf\xC3\xA9\""},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(describe_json_value(value), text) << value.dump();
}

TEST(JsonErrors, TheFourTexts) {
    EXPECT_EQ(json_missing_field("apiKey"), "missing field `apiKey`");
    // The expectation text follows "expected" unchanged, whether it comes from a constant or from
    // expect_struct.
    EXPECT_EQ(json_invalid_type(Json(5), kExpectString),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(json_invalid_type(Json("x"), expect_struct("NodeConfig")),
              "invalid type: string \"x\", expected struct NodeConfig");
    EXPECT_EQ(json_invalid_value(Json(nullptr), kExpectBool),
              "invalid value: null, expected a boolean");
    // The length is written as a bare number, and expect_struct_elements adds the element count
    // after the struct name.
    EXPECT_EQ(json_invalid_length(3, expect_struct_elements("NodeConfig", 20)),
              "invalid length 3, expected struct NodeConfig with 20 elements");
    EXPECT_EQ(json_invalid_type(Json::array(), kExpectSequence),
              "invalid type: sequence, expected a sequence");
}

}  // namespace
}  // namespace vornu
