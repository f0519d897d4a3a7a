#include "core/trim_unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace vornu {
namespace {

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"2.81.01", "2.81.01"},
        {" \t\r\n2.81.01 \v\f", "2.81.01"},
        {"a b", "a b"},
        {"\xC2\xA0"
         "x"
         "\xC2\xA0",
         "x"},  // no-break space
        {"\xE3\x80\x80"
         "x"
         "\xE2\x80\x89",
         "x"},                               // ideographic and thin space
        {"\xC2\x85x\xE2\x80\xA8", "x"},      // next line, line separator
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
        {"x\xC2", "x\xC2"},                  // a cut sequence stays
        {"\xA0x", "\xA0x"},                  // a lone continuation byte stays
        {" \xC3\xA9 ", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.input), c.expected) << c.input;
        EXPECT_EQ(trimmed_unicode(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace vornu
