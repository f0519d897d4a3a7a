/*
 * Tests three helpers. split_cli_args turns an argument text into a list, splitting on ASCII and
 * Unicode white space. Double or single quotes group text across spaces, and backslashes are plain
 * characters. quote_arg_for_log wraps only arguments that contain a space. join_cli_args_for_log
 * builds a log line from the program, one space and the arguments.
 */
#include "core/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCliArgs, QuotesGroupAndWhiteSpaceSeparates) {
    struct Case {
        std::string text;
        Args expected;
    };
    // Unmatched quotes split without grouping: ab"cd gives ab and cd, and a lone quote gives
    // nothing. A quote pair opened mid-word, as in title="A B", stays in the argument with its
    // quotes.
    const Case cases[] = {
        {"", {}},
        {" \t\n\r ", {}},
        {"-i \"my file.mkv\" -c copy", {"-i", "my file.mkv", "-c", "copy"}},
        {"-metadata title=\"A B\"", {"-metadata", "title=\"A B\""}},
        {"\"a b\"c", {"a b", "c"}},
        {"\"\"", {""}},
        {"-x '' -y", {"-x", "", "-y"}},
        {"ab\"cd", {"ab", "cd"}},
        {"\"", {}},
        {"'", {}},
        {"-vf 'scale=1280:-2'", {"-vf", "scale=1280:-2"}},
        {"-x \"a 'b' c\"", {"-x", "a 'b' c"}},
        {"a\tb\nc\vd\fe", {"a", "b", "c", "d", "e"}},
        // no-break space, ideographic space, next line, thin space
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\xC2\x85"
         "d\xE2\x80\x89"
         "e",
         {"a", "b", "c", "d", "e"}},
        // zero width space is not white space; other characters stay whole
        {"a\xE2\x80\x8B"
         "b \xC3\xA9t\xC3\xA9",
         {"a\xE2\x80\x8B"
          "b",
          "\xC3\xA9t\xC3\xA9"}},
        // backslashes are plain characters and protect nothing
        {"C:\\in\\a.mkv", {"C:\\in\\a.mkv"}},
        {"a\\\"b c\"", {"a\\\"b c\""}},
        {"\\\"x y", {"\\", "x", "y"}},
        {"'it\"s' x", {"it\"s", "x"}},
        {"pre'fix", {"pre", "fix"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_cli_args(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(QuoteArgForLog, QuotesOnlyArgumentsWithASpace) {
    struct Case {
        std::string arg;
        std::string shown;
    };
    // Double quotes wrap the argument unless it holds a double quote and no single quote. With
    // both kinds inside, double quotes are used and nothing is escaped. A tab alone never triggers
    // quoting.
    const Case cases[] = {
        {"-c:v", "-c:v"},
        {"", ""},
        {"a\tb", "a\tb"},
        {"my file.mkv", "\"my file.mkv\""},
        {"it's mine", "\"it's mine\""},
        {"say \"hi\" there", "'say \"hi\" there'"},
        {"both ' and \"", "\"both ' and \"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_arg_for_log(c.arg), c.shown) << c.arg;
    }
}

TEST(JoinCliArgsForLog, ProgramSpaceAndArguments) {
    struct Case {
        std::optional<std::string> program;
        Args args;
        std::string line;
    };
    // Without a program the line still starts with the joining space, and no arguments leave a
    // trailing space. Empty strings add nothing between their spaces, so "" and {"", "x"} give two
    // spaces before x.
    const Case cases[] = {
        {std::nullopt, {"-i", "a b"}, " -i \"a b\""},
        {"/usr/bin/ffmpeg", {"-i", "in.mkv"}, "/usr/bin/ffmpeg -i in.mkv"},
        {"/opt/my tools/ffmpeg", {"-y"}, "\"/opt/my tools/ffmpeg\" -y"},
        {"/usr/bin/ffmpeg", {}, "/usr/bin/ffmpeg "},
        {std::nullopt, {}, " "},
        {"", {"", "x"}, "  x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_cli_args_for_log(c.program, c.args), c.line);
    }
}

}  // namespace
}  // namespace vornu
