/*
 * Tests norm_join_path, which joins segments with '/', treats backslashes as separators, collapses
 * runs, resolves "." and "..", keeps a trailing slash, and recognises POSIX, drive, UNC and device
 * roots; normalize_separators is tested alone. show renders the segment list for failure messages.
 */
#include "core/norm_join_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

std::string show(const std::vector<std::string_view>& segments) {
    std::string out = "[";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + std::string(segments[i]) + "\"";
    }
    return out + "]";
}

// Raw strings: every backslash below is one backslash character of the segment.
TEST(NormJoinPath, JoinsNormalisesAndResolvesEveryKindOfRoot) {
    struct Case {
        std::vector<std::string_view> segments;
        std::string expected;
    };
    // "a/../" gives "./", keeping its trailing slash; a leading "./" in one segment stays, while
    // "." given as its own segment is dropped; "//server/share" gains a trailing slash; "1:."
    // gives "1:", so the character before the colon need not be a letter.
    const Case cases[] = {
        {{}, "."},
        {{""}, "."},
        {{"a", "b"}, "a/b"},
        {{"a", "", "b"}, "a/b"},
        {{"a/", "/b"}, "a/b"},
        {{"/a", "b"}, "/a/b"},
        {{"a", "//b"}, "a/b"},
        {{R"(a\b\\c)"}, "a/b/c"},
        {{"a", "b/"}, "a/b/"},
        {{"/"}, "/"},
        {{"/", ".."}, "/"},
        {{"..", "a"}, "../a"},
        {{"a", "..", ".."}, ".."},
        {{"a/.."}, "."},
        {{"a/../"}, "./"},
        {{"./a"}, "./a"},
        {{".", "a"}, "a"},
        {{"./../a"}, "../a"},
        {{"./a", "../b"}, "./b"},
        {{"C:"}, "C:"},
        {{"c:."}, "c:"},
        {{"C:", "Users"}, "C:/Users"},
        {{R"(C:\Users\..\x)"}, "C:/x"},
        {{"C:/"}, "C:/"},
        {{"C:/", ".."}, "C:/"},
        {{"C:foo"}, "C:foo"},
        {{"C:../x"}, "C:../x"},
        {{"C:.", "x"}, "C:x"},
        {{R"(\\server\share\x)"}, "//server/share/x"},
        {{"//server/share"}, "//server/share/"},
        {{"//server"}, "//server"},
        {{"//server/"}, "//server/"},
        {{R"(\\?\C:\x)"}, "//?/C:/x"},
        {{"//./pipe/x"}, "//./pipe/x"},
        {{"//."}, "//"},
        {{"1:."}, "1:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(norm_join_path(c.segments), c.expected) << show(c.segments);
}

TEST(NormJoinPath, DotDotNeverClimbsAboveAnAbsoluteRoot) {
    // "/a" plus three ".." stops at "/", then "b" is added.
    EXPECT_EQ(norm_join_path({"/a", "../../..", "b"}), "/b");
    EXPECT_EQ(norm_join_path({"//server/share", "..", "x"}), "//server/share/x");
    // A segment after a bare drive inserts a slash, so "C:" then ".." ends at the drive root,
    // while "C:.." stays relative and keeps climbing.
    EXPECT_EQ(norm_join_path({"C:", ".."}), "C:/");
    EXPECT_EQ(norm_join_path({"C:..", ".."}), "C:../..");
}

TEST(NormalizeSeparators, CollapsesRunsButKeepsTwoLeadingSlashes) {
    EXPECT_EQ(normalize_separators(""), "");
    EXPECT_EQ(normalize_separators(R"(\)"), "/");
    EXPECT_EQ(normalize_separators(R"(\\a)"), "//a");
    // Backslashes become '/', and runs of any length collapse to one, except that a leading run
    // keeps two: "///a" gives "//a".
    EXPECT_EQ(normalize_separators("///a//b\\\\/c/"), "//a/b/c/");
}

// Whatever goes in, the output has no backslash and no "//" after its start.
TEST(NormJoinPath, OutputHasNoBackslashNorInnerDoubleSlash) {
    const std::vector<std::vector<std::string_view>> inputs = {
        {R"(\\srv\\share\\\a\\b)", R"(\\c\)"},
        {"x//", "//", "//y//"},
        {"C:", R"(\\a)", "b//"},
        {"..//", R"(.\\..\)", "z"},
    };
    for (const auto& segments : inputs) {
        const std::string out = norm_join_path(segments);
        EXPECT_EQ(out.find('\\'), std::string::npos) << show(segments) << " -> " << out;
        // The search starts at index 1, so a leading "//" of a UNC or device root is allowed.
        EXPECT_EQ(out.find("//", 1), std::string::npos) << show(segments) << " -> " << out;
    }
}

}  // namespace
}  // namespace vornu
