/*
 * Tests for the functions that build ScanSettings. scan_settings_from_json reads verboseLogs and
 * resBoundaries from the settings JSON and ffprobeShowData from the library JSON.
 * scan_settings_with_verbose takes the boundaries and verbose flag as given.
 * scan_settings_for_self_test derives verbosity from the runTests environment variable.
 */
#include "core/file_scanner/scan_settings.h"

#include <gtest/gtest.h>

#include "core/file_scanner/resolution_classes.h"
#include "tests/support/env_guard.h"

namespace vornu {
namespace {

// Each flag is read from only one source: verboseLogs from settings and ffprobeShowData from
// library. Only the JSON boolean true turns it on. Strings, 1, the other object's key and inputs
// that are not objects all give false.
TEST(ScanSettingsFromJson, OnlyJsonTrueTurnsFlagsOn) {
    struct Case {
        const char* settings;
        const char* library;
        bool verbose;
        bool show_data;
    };
    const Case cases[] = {
        {R"({"verboseLogs":true})", R"({"ffprobeShowData":true})", true, true},
        {R"({"verboseLogs":"true"})", R"({"ffprobeShowData":"true"})", false, false},
        {R"({"verboseLogs":1})", R"({"ffprobeShowData":1})", false, false},
        {R"({"verboseLogs":false,"ffprobeShowData":true})", R"({})", false, false},
        {R"({})", R"({"verboseLogs":true})", false, false},
        {"null", "null", false, false},
        {"[true]", "\"x\"", false, false},
    };
    for (const Case& c : cases) {
        const ScanSettings s =
            scan_settings_from_json(Json::parse(c.settings), Json::parse(c.library));
        EXPECT_EQ(s.verboseLogs, c.verbose) << c.settings << " " << c.library;
        EXPECT_EQ(s.ffprobeShowData, c.show_data) << c.settings << " " << c.library;
    }
}

// When present, resBoundaries is copied unchanged, whatever its type, with no merging of defaults
// into a partial object.
TEST(ScanSettingsFromJson, ResBoundariesTakenAsGivenOrDefault) {
    const char* given[] = {"null", "\"text\"", "[1]", "{}", R"({"res1080p":{"widthMin":1}})"};
    for (const char* text : given) {
        Json settings = Json::object();
        settings["resBoundaries"] = Json::parse(text);
        EXPECT_EQ(scan_settings_from_json(settings, Json::object()).resBoundaries,
                  Json::parse(text))
            << text;
    }
    // A missing key, or a settings value that is not an object, gives default_res_boundaries().
    EXPECT_EQ(scan_settings_from_json(Json::object(), Json::object()).resBoundaries,
              default_res_boundaries());
    EXPECT_EQ(scan_settings_from_json(Json("x"), Json::object()).resBoundaries,
              default_res_boundaries());
}

// The boundaries are kept even when null, and ffprobeShowData is still read from the library
// object.
TEST(ScanSettingsWithVerbose, KeepsTheGivenValues) {
    const ScanSettings s =
        scan_settings_with_verbose(Json(nullptr), true, Json::parse(R"({"ffprobeShowData":true})"));
    EXPECT_EQ(s.resBoundaries, Json(nullptr));
    EXPECT_TRUE(s.verboseLogs);
    EXPECT_TRUE(s.ffprobeShowData);
    // A library value that is not an object leaves ffprobeShowData off.
    EXPECT_FALSE(scan_settings_with_verbose(Json::object(), false, Json(5)).ffprobeShowData);
}

// Only the exact text "true" enables verbose logs. Case, surrounding spaces, empty text and an
// unset variable all leave it off.
TEST(ScanSettingsForSelfTest, VerboseOnlyWithRunTestsExactlyTrue) {
    struct Case {
        std::optional<std::string> run_tests;
        bool verbose;
    };
    const Case cases[] = {
        {"true", true}, {"TRUE", false}, {" true", false}, {"", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        // A fresh EnvGuard per case sets or unsets runTests for that iteration only.
        test::EnvGuard env;
        if (c.run_tests) {
            env.set("runTests", *c.run_tests);
        } else {
            env.unset("runTests");
        }
        const ScanSettings s = scan_settings_for_self_test();
        EXPECT_EQ(s.verboseLogs, c.verbose) << c.run_tests.value_or("(unset)");
        EXPECT_FALSE(s.ffprobeShowData);
        EXPECT_EQ(s.resBoundaries, default_res_boundaries());
    }
}

}  // namespace
}  // namespace vornu
