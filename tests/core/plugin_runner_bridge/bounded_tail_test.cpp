#include "core/plugin_runner_bridge/bounded_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(BoundedTailTest, KeepsTheLastBytesUpToItsMaximum) {
    struct Case {
        std::string tail;
        std::string bytes;
        size_t max;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"abc", "de", 0, "abc"},      // no room at all
        {"abc", "", 4, "abc"},        // nothing appended
        {"abc", "defgh", 4, "efgh"},  // the new bytes alone exceed the maximum
        {"abc", "defg", 4, "defg"},   // exactly the maximum
        {"abc", "de", 4, "bcde"},     // the oldest bytes make room
        {"ab", "cd", 4, "abcd"},      // fits
    };
    for (const Case& c : cases) {
        std::string tail = c.tail;
        append_bounded_tail(tail, c.bytes, c.max);
        EXPECT_EQ(tail, c.expected) << c.tail << "+" << c.bytes;
    }
}

TEST(BoundedTailTest, TextMarksTruncationAndReplacesCutCharacters) {
    EXPECT_EQ(bounded_tail_text("abc", 3), "abc");
    EXPECT_EQ(bounded_tail_text("abcd", 3), "[truncated to last 3 bytes] bcd");
    // "é" is two bytes; keeping only its second byte leaves an invalid sequence.
    EXPECT_EQ(bounded_tail_text("xé!", 2), "[truncated to last 2 bytes] \xEF\xBF\xBD!");
    EXPECT_EQ(bounded_tail_text(std::string("a\xFF", 2), 10), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vornu
