/*
 * Checks that ascii_lower lowers only ASCII capitals and leaves other bytes and empty input
 * unchanged.
 */
#include "core/ascii_lower.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(AsciiLower, OnlyAsciiCapitalsChange) {
    EXPECT_EQ(ascii_lower("HandBrakeCLI"), "handbrakecli");
    EXPECT_EQ(ascii_lower("ÄB-Z@[`{"), "Äb-z@[`{");
    EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace vornu
