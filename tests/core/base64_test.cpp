#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornu {
namespace {

TEST(Base64Decode, StandardPaddedTextDecodes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"W3sic2VydmVyIjoiL2EiLCJub2RlIjoiL2IifV0=", R"([{"server":"/a","node":"/b"}])"},
        {"+/8=", "\xfb\xff"},
        {"AA==", std::string(1, '\0')},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(base64_decode(text), std::optional<std::string>(bytes)) << text;
}

TEST(Base64Decode, AnythingButStrictStandardFormIsRefused) {
    const std::string cases[] = {
        "Zg",          // padding missing
        "Zg=",         // length not a multiple of four
        "Z===",        // too much padding
        "Zh==",        // unused bits set
        "Zm9=",        // unused bits set
        "Zg==Zg==",    // padding inside
        "=Zm9",        // padding first
        "Zm9v\n",      // white space
        " Zm9v",       // white space
        "Zm 9",        // white space inside
        "Zm9-",        // URL-safe alphabet
        "Zm9_",        // URL-safe alphabet
        "[]",          // plain JSON text
        "[{\"a\":1}]"  // plain JSON text
    };
    for (const auto& text : cases)
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Base64Encode, GivesThePaddedStandardFormThatDecodesBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {std::string(1, '\0'), "AA=="},
        {"{\"nodeName\":\"n\xc3\xa9\"}", "eyJub2RlTmFtZSI6Im7DqSJ9"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), std::optional<std::string>(bytes)) << text;
    }
    // Long inputs get no line breaks.
    EXPECT_EQ(base64_encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vornu
