/*
 * Tests four things: parsing version texts into release or development form, deciding whether a
 * running version and build date differ from a target, the build-date shape check, and the
 * character rules for target version text. Each test is table-driven and reports the failing input
 * or case name.
 */
#include "core/auto_updates/dev_version_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornu {
namespace {

// A build date in the accepted form: digits separated by underscores, with a capital T and a
// lowercase z.
constexpr const char* kDate = "2026_06_26T06_35_40z";

// release keeps the text as its version, while dev holds the full text, the middle version and the
// date separately.
ParsedVersion release(std::string version, std::optional<std::string> date = std::nullopt) {
    return {version, version, std::move(date), false};
}
ParsedVersion dev(std::string text, std::string version, std::optional<std::string> date) {
    return {std::move(text), std::move(version), std::move(date), true};
}

TEST(ParseDevVersion, SplitsDevelopmentTextsAndKeepsReleaseTextsWhole) {
    struct Case {
        std::string input;
        ParsedVersion expected;
    };
    const Case cases[] = {
        {"dev_2.81.01_2026_06_26T06_35_40z",
         dev("dev_2.81.01_2026_06_26T06_35_40z", "2.81.01", kDate)},
        {"DEV_2.81.01_x", dev("DEV_2.81.01_x", "2.81.01", "x")},
        {" \t2.81.01 ", release("2.81.01")},
        {"dev_2.81.01", release("dev_2.81.01")},
        {"dev__x", release("dev__x")},
        {"dev_2.81.01_", release("dev_2.81.01_")},
        {"dev_2.81.01_ \xC2\xA0", release("dev_2.81.01_")},  // nothing left after trimming
        {"dev_1_a_b", dev("dev_1_a_b", "1", "a_b")},
        {"dev_ 1 _x", dev("dev_ 1 _x", " 1 ", "x")},
        {"dev_1_a\nb", release("dev_1_a\nb")},  // the build date holds no line break
        {"", release("")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_dev_version(c.input), c.expected) << c.input;
}

TEST(VersionDiffers, ComparesVersionAndBuildDateOfTheTarget) {
    const std::optional<std::string> date = kDate;
    struct Case {
        const char* name;
        ParsedVersion target;
        std::optional<std::string> given_date;
        bool differs;
    };
    // For a release target, a date is compared only when the target has a non-blank one, after
    // trimming. A dev target needs both its version and a given date equal to its own.
    const Case cases[] = {
        {"release, same version, no date", release("2.81.01"), date, false},
        {"release, same version and date", release("2.81.01", kDate), date, false},
        {"release, date with blanks", release("2.81.01", std::string(" ") + kDate), date, false},
        {"release, other date", release("2.81.01", "2026_07_01T00_00_00z"), date, true},
        {"release, date but none given", release("2.81.01", kDate), std::nullopt, true},
        {"release, blank date counts as none", release("2.81.01", "  "), std::nullopt, false},
        {"release, other version", release("2.82.01"), date, true},
        {"dev, same build", dev("t", "2.81.01", kDate), date, false},
        {"dev, given date blank", dev("t", "2.81.01", kDate), std::string(" "), true},
        {"dev, given date absent", dev("t", "2.81.01", kDate), std::nullopt, true},
        {"dev, target without date", dev("t", "2.81.01", std::nullopt), date, true},
        {"dev, other date", dev("t", "2.81.01", "2026_07_01T00_00_00z"), date, true},
        {"dev, other version", dev("t", "2.82.01", kDate), date, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_differs(c.target, "2.81.01", c.given_date), c.differs) << c.name;
}

TEST(IsBuildDate, AcceptsOnlyTheWholeBuildDateForm) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Only the exact shape counts: capital T, lowercase z, underscores throughout, and nothing
    // before or after.
    const Case cases[] = {
        {kDate, true},
        {"\xD9\xA2"
         "026_06_26T06_35_40z",
         true},  // any Unicode decimal digit
        {"2026_06_26T06_35_40Z", false},
        {"2026_06_26t06_35_40z", false},
        {"2026-06-26T06_35_40z", false},
        {"2026_06_26T06_35_40z ", false},
        {"x2026_06_26T06_35_40z", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_build_date(c.text), c.valid) << c.text;
}

TEST(CheckTargetVersionText, AcceptsOnlyPlainVersionSegments) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Accepted texts use only letters, digits, dot, underscore and dash. Empty text, path
    // separators, blanks, query or percent signs, non-ASCII bytes and a double dot are all
    // refused.
    const Case cases[] = {
        {"2.81.01", true},
        {"dev_2.81.01_2026_06_26T06_35_40z", true},
        {"2.81.01-rc1", true},
        {"", false},
        {"..", false},
        {"2..81", false},
        {"../../etc", false},
        {"2.81.01/x", false},
        {"2.81.01\\x", false},
        {"2.81.01 ", false},
        {"2.81.01?a=b", false},
        {"2.81.01%2F", false},
        {"2.81.\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        const Status checked = check_target_version_text(c.text);
        EXPECT_EQ(checked.ok(), c.accepted) << c.text;
    }
    // The refusal message quotes the text and names the allowed characters.
    EXPECT_EQ(check_target_version_text("a/b").error(),
              "Refusing target version \"a/b\": only letters, digits, \".\", \"_\" and \"-\" are "
              "allowed, without \"..\"");
}

}  // namespace
}  // namespace vornu
