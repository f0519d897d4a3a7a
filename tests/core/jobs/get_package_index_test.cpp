/*
 * Tests the updater's package index. package_index_from_json reads a version → platform → module →
 * string map and refuses any level of the wrong kind. resolve_target_version turns the request
 * "latest" into the highest version listing the module for the platform, and returns any other
 * non-empty request unchanged. read_pkg_index takes the pkgIndex address from an updater config.
 */
#include "core/jobs/get_package_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornu {
namespace {

// The platform and module that every resolve case looks up.
const std::string kPlatform = "linux_x64";
const std::string kModule = "Vornu_Node";

// Parses a fixture and records a test failure if it is refused. It then returns an empty index so
// the case still runs instead of stopping.
PackageIndex index_of(const char* json) {
    auto index = package_index_from_json(Json::parse(json));
    EXPECT_TRUE(index) << index.error();
    return index ? *index : PackageIndex{};
}

TEST(ResolveTargetVersion, PicksTheHighestListedBuildOrTakesTheRequest) {
    struct Case {
        const char* name;
        const char* index;
        std::string requested;
        std::optional<std::string> expected;
    };
    // Two versions that both list the module for the platform, shared by several cases.
    const char* both = R"({"2.81.01":{"linux_x64":{"Vornu_Node":"a"}},
                           "2.80.01":{"linux_x64":{"Vornu_Node":"b"}}})";
    // Versions compare as numbers, so 2.81.01 beats 2.9.0 even though text order puts "2.9"
    // higher. A version without the module on this platform is skipped. "2.8101" and "2.81.01"
    // count as equal, and the tie goes to the later key in byte order. Keys starting with "dev_"
    // count as 0, so any numbered build beats them.
    const Case cases[] = {
        {"newest of two", both, "latest", "2.81.01"},
        {"numbers, not text order", R"({"2.81.01":{"linux_x64":{"Vornu_Node":""}},
                                        "2.9.0":{"linux_x64":{"Vornu_Node":""}}})",
         "latest", "2.81.01"},
        {"module missing on the platform", R"({"2.82.01":{"linux_x64":{"Vornu_Server":""}},
                                               "2.81.01":{"linux_x64":{"Vornu_Node":""}}})",
         "latest", "2.81.01"},
        {"platform missing", R"({"2.82.01":{"win32_x64":{"Vornu_Node":""}}})", "latest",
         std::nullopt},
        {"equal numbers: last in byte order", R"({"2.8101":{"linux_x64":{"Vornu_Node":""}},
                                                  "2.81.01":{"linux_x64":{"Vornu_Node":""}}})",
         "latest", "2.8101"},
        {"dev keys count 0", R"({"dev_2.81.01_x":{"linux_x64":{"Vornu_Node":""}},
                                 "2.80.01":{"linux_x64":{"Vornu_Node":""}}})",
         "latest", "2.80.01"},
        {"only dev keys: last wins", R"({"dev_b_x":{"linux_x64":{"Vornu_Node":""}},
                                          "dev_a_x":{"linux_x64":{"Vornu_Node":""}}})",
         "latest", "dev_b_x"},
        {"empty index", "{}", "latest", std::nullopt},
        {"empty request", both, "", std::nullopt},
        {"a named version is taken as it is", both, "2.70.01", "2.70.01"},
        {"Latest is not latest", both, "Latest", "Latest"},
    };
    // Only the exact text "latest" is resolved: "Latest" and named versions come back without
    // consulting the index. An empty request, an empty index or a missing platform gives
    // std::nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_target_version(index_of(c.index), kPlatform, kModule, c.requested),
                  c.expected)
            << c.name;
}

TEST(PackageIndexFromJson, RefusesEveryLevelOfTheWrongShape) {
    // One wrong kind at each depth in turn: the top level is an array, a version holds an array, a
    // platform holds a string, and a module holds a number.
    const char* bad[] = {
        "[]",
        R"({"2.81.01": []})",
        R"({"2.81.01": {"linux_x64": "x"}})",
        R"({"2.81.01": {"linux_x64": {"Vornu_Node": 1}}})",
    };
    for (const char* json : bad) {
        const auto index = package_index_from_json(Json::parse(json));
        ASSERT_FALSE(index) << json;
        // Only the phrase "type must be" is checked, not the whole error text.
        EXPECT_NE(index.error().find("type must be"), std::string::npos) << index.error();
    }
}

TEST(ReadPkgIndex, ReturnsTheAddressUntrimmedOrTheError) {
    struct Case {
        const char* config;
        std::optional<std::string> expected;
    };
    // The address comes back untrimmed, but a value that is blank after trimming counts as absent.
    // So do a non-string value, a missing key and a config that is not an object. All of these
    // give the same error text.
    const Case cases[] = {
        {R"({"pkgIndex":"https://x/index.json"})", "https://x/index.json"},
        {R"({"pkgIndex":" https://x/index.json "})", " https://x/index.json "},
        {R"({"pkgIndex":"   "})", std::nullopt},
        {R"({"pkgIndex":""})", std::nullopt},
        {R"({"pkgIndex":5})", std::nullopt},
        {R"({"url":"https://x/"})", std::nullopt},
        {R"(["pkgIndex"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto address = read_pkg_index(Json::parse(c.config));
        if (c.expected) {
            ASSERT_TRUE(address) << c.config;
            EXPECT_EQ(*address, *c.expected);
        } else {
            ASSERT_FALSE(address) << c.config;
            EXPECT_EQ(address.error(), "Updater config did not include pkgIndex");
        }
    }
}

}  // namespace
}  // namespace vornu
