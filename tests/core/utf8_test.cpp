/*
 * Checks is_valid_utf8 and to_utf8_lossy against one table. Valid input comes back from the lossy
 * form unchanged. Each invalid part becomes replacement bytes instead: one for a truncated or cut
 * sequence, and one per byte for the surrogate (three) and overlong (two) rows.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xAC", true, "\xF0\x9F\x8E\xAC"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", false, "\xEF\xBF\xBD"},                                  // truncated sequence
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xE2\x82"
         "x",
         false,
         "\xEF\xBF\xBD"
         "x"},  // cut short by ASCII
    };
    for (const auto& c : cases) {
        // Both functions are checked on the same row, so a row counts as invalid exactly when its
        // lossy form differs from the input.
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace vornu
