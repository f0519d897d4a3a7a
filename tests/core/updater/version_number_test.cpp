#include "core/updater/version_number.h"

#include <gtest/gtest.h>

#include <string>

namespace vornu {
namespace {

TEST(VersionToNumber, ReadsTheLeadingNumberOfTheUndottedText) {
    struct Case {
        std::string text;
        int64_t expected;
    };
    const Case cases[] = {
        {"2.36.01", 23601},
        {"2.81.01", 28101},
        {"2.9.1", 291},  // parts of other widths do not order correctly
        {"", 0},
        {"latest", 0},
        {"v2.81.01", 0},
        {"2.81.01-beta", 28101},
        {"  +3.4", 34},
        {"-1.2", -12},
        {"\xC2\xA0"
         "7",
         7},  // Unicode white space before the number
        {"+-1", 0},
        {"- 1", 0},
        {"12345678901234567890", 0},  // out of range
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775807", -INT64_MAX},
        {"dev_2.81.01_2026_06_26T06_35_40z", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_to_number(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vornu
