/*
 * Tests three JSON readers. json_leading_integer reads a text's leading integer after skipping
 * white space, including Unicode spaces, and stops at the first non-digit. It gives nullopt for a
 * text with no digits or one out of int64 range. A number is truncated toward zero and clamped to
 * int64, and NaN reads as 0. json_number_as_double accepts a number or a text that is wholly a
 * decimal number. first_codec_name_of_type looks at the first stream of the exact type.
 */
#include "core/file_scanner/json_value_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornu {
namespace {

TEST(JsonLeadingInteger, ReadsTextsAndNumbers) {
    struct Case {
        Json value;
        std::optional<int64_t> expected;
    };
    // A sign must directly precede the digits: "- 5" and "+-5" fail. A fraction is cut off, so
    // "12.9" gives 12. Any text one past the int64 limits fails, while a double or unsigned number
    // beyond them is clamped. Booleans, null, arrays and objects never count as numbers.
    const Case cases[] = {
        {"  +42abc", 42},
        {"-7", -7},
        {"12.9", 12},
        {"5.016000", 5},
        {"0.9", 0},
        {"1200 kb/s", 1200},
        {" 12s", 12},
        {"\t\n\u00a0\u3000"
         "9",
         9},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"abc", std::nullopt},
        {"N/A", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {Json(3.9), 3},
        {Json(-3.9), -3},
        {Json(128000.9), 128000},
        {Json(1e300), std::numeric_limits<int64_t>::max()},
        {Json(-1e300), std::numeric_limits<int64_t>::min()},
        {Json(std::numeric_limits<double>::quiet_NaN()), 0},
        {Json(18446744073709551615ull), std::numeric_limits<int64_t>::max()},
        {Json(-5), -5},
        {Json(7u), 7},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_leading_integer(c.value), c.expected) << c.value.dump();
    }
}

// Unlike the leading-integer reader, this one rejects any white space or trailing text around the
// number. It accepts a sign, a fraction or an exponent, so "-1.5e2" gives -150.
TEST(JsonNumberAsDouble, ReadsNumbersAndWholeDecimalTexts) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"1920", 1920.0},
        {"-1.5e2", -150.0},
        {"+720", 720.0},
        {"0.5", 0.5},
        {" 1920", std::nullopt},
        {"1920 ", std::nullopt},
        {"1920px", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
        {Json(1080), 1080.0},
        {Json(2.5), 2.5},
        {Json(7u), 7.0},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_number_as_double(c.value), c.expected) << c.value.dump();
    }
}

// The first video stream has no codec_name, so "video" gives nullopt even though a later video
// stream names h264. The non-object 7 is skipped, types match case-sensitively, a non-string name
// gives nullopt, and so does a streams value that is an object.
TEST(FirstCodecNameOfType, FirstStreamOfTheTypeDecides) {
    const Json streams = Json::parse(
        R"([7,{"codec_type":"audio","codec_name":"aac"},{"codec_type":"video"},)"
        R"({"codec_type":"video","codec_name":"h264"},{"codec_type":"Subtitle","codec_name":"srt"}])");
    EXPECT_EQ(first_codec_name_of_type(streams, "video"), std::nullopt);
    EXPECT_EQ(first_codec_name_of_type(streams, "audio"), "aac");
    EXPECT_EQ(first_codec_name_of_type(streams, "subtitle"), std::nullopt);
    EXPECT_EQ(first_codec_name_of_type(streams, "Subtitle"), "srt");
    EXPECT_EQ(first_codec_name_of_type(Json::parse(R"([{"codec_type":"video","codec_name":5}])"),
                                       "video"),
              std::nullopt);
    EXPECT_EQ(first_codec_name_of_type(Json::array(), "video"), std::nullopt);
    EXPECT_EQ(first_codec_name_of_type(Json::object(), "video"), std::nullopt);
}

}  // namespace
}  // namespace vornu
