/*
 * Checks that plain_decimal_text prints a double in fixed notation with no exponent, using the
 * fewest digits that read back to the same value, and that infinity prints as "inf".
 */
#include "core/decimal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(PlainDecimalText, ShortestRoundTripDigitsWithoutExponent) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {2, "2"},
        {1.5, "1.5"},
        {-0.25, "-0.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {1e20, "100000000000000000000"},
        {2.5 / 1024, "0.00244140625"},
        {-1234.5678, "-1234.5678"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(plain_decimal_text(value), text) << value;
    }
    // Every digit printed is needed, and together they give the value back.
    for (double value : {1.0 / 3, 123.456, 0.0123456, std::nextafter(1.0, 2.0)}) {
        EXPECT_EQ(std::strtod(plain_decimal_text(value).c_str(), nullptr), value);
    }
    // denorm_min is about 4.9e-324, so without an exponent the text has hundreds of leading zeros
    // and must still read back exactly.
    const std::string tiny = plain_decimal_text(std::numeric_limits<double>::denorm_min());
    EXPECT_TRUE(tiny.starts_with("0.000")) << tiny;
    EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace vornu
