/*
 * Tests platform selection for module downloads and how download addresses are built.
 * get_platform_arch gives the configured platform_arch text only to the updater module, and only
 * when it is a non-empty string other than the exact lowercase "default". In every other case
 * shown here it gives linux_x64. build_version_download_url joins a release address from the
 * untrimmed base, version, platform and module. A development address comes from the trimmed base
 * with "/dev/versions/" put in, plus the build date in the file name.
 */
#include "core/updater/version_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/env_guard.h"

namespace vornu {
namespace {

// The build-date part of development version strings below; it becomes the suffix of the archive
// name.
const std::string kDate = "2026_06_26T06_35_40z";

TEST(GetPlatformArch, OnlyTheUpdaterModuleTakesTheConfiguredText) {
    struct Case {
        std::optional<std::string> envConfig;  // the `vornuConfig` variable
        std::string node;
        std::string updater;
    };
    // Only exact lowercase "default", an empty string, a non-string value, a missing key or
    // unparsable JSON fall back; "Default" is taken as written.
    const Case cases[] = {
        {std::nullopt, "linux_x64", "linux_x64"},
        {R"({"platform_arch":"linux_arm64"})", "linux_x64", "linux_arm64"},
        {R"({"platform_arch":"default"})", "linux_x64", "linux_x64"},
        {R"({"platform_arch":"Default"})", "linux_x64", "Default"},
        {R"({"platform_arch":""})", "linux_x64", "linux_x64"},
        {R"({"platform_arch":5})", "linux_x64", "linux_x64"},
        {R"({"other":"x"})", "linux_x64", "linux_x64"},
        {"not json", "linux_x64", "linux_x64"},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        if (c.envConfig)
            env.set("vornuConfig", *c.envConfig);
        else
            env.unset("vornuConfig");
        // The raw variable text, or "unset", labels any failing assertion.
        const std::string shown = c.envConfig.value_or("unset");
        EXPECT_EQ(get_platform_arch("Vornu_Node"), c.node) << shown;
        EXPECT_EQ(get_platform_arch("Vornu_Updater"), c.updater) << shown;
        EXPECT_EQ(new_version_store_target("Vornu_Updater").platform_arch, c.updater) << shown;
        // A node target carries no base address in any case.
        EXPECT_EQ(new_version_store_target("Vornu_Node").base_url, "");
    }
}

TEST(BuildVersionDownloadUrl, ReleaseAndDevelopmentAddresses) {
    struct Case {
        const char* name;
        std::string base;
        std::string version;
        std::string expected;
    };
    const Case cases[] = {
        {"release", "https://s.example/versions/", "2.81.01",
         "https://s.example/versions/2.81.01/linux_x64/Vornu_Node.zip"},
        {"release base kept as it is", " https://s.example/v", "2.81.01",
         " https://s.example/v2.81.01/linux_x64/Vornu_Node.zip"},
        {"release without base", "", "2.81.01", "2.81.01/linux_x64/Vornu_Node.zip"},
        {"dev from a release base", "https://s.example/versions/", "dev_2.81.01_" + kDate,
         "https://s.example/dev/versions/2.81.01/linux_x64/Vornu_Node_" + kDate + ".zip"},
        {"dev base used trimmed", "  https://s.example/dev/versions/ ", "dev_2.81.01_" + kDate,
         "https://s.example/dev/versions/2.81.01/linux_x64/Vornu_Node_" + kDate + ".zip"},
        {"only the first /versions/ replaced", "https://s.example/versions/a/versions/", "DEV_1_d",
         "https://s.example/dev/versions/a/versions/1/linux_x64/Vornu_Node_d.zip"},
        {"base without slash", "https://s.example/store", "dev_1_d",
         "https://s.example/store/dev/versions/1/linux_x64/Vornu_Node_d.zip"},
        {"base with slash", "https://s.example/store/", "dev_1_d",
         "https://s.example/store/dev/versions/1/linux_x64/Vornu_Node_d.zip"},
        {"blank base", " \t", "dev_1_d",
         "https://storage.vornu.io/dev/versions/1/linux_x64/Vornu_Node_d.zip"},
    };
    for (const auto& c : cases) {
        const VersionStoreTarget target{c.base, "linux_x64"};
        const auto url =
            build_version_download_url(parse_dev_version(c.version), target, "Vornu_Node");
        ASSERT_TRUE(url) << c.name << ": " << url.error();
        EXPECT_EQ(*url, c.expected) << c.name;
    }
    EXPECT_EQ(DEFAULT_DEV_VERSIONS_URL.size(), 38u);
}

TEST(BuildVersionDownloadUrl, DevelopmentTargetNeedsABuildDate) {
    const VersionStoreTarget target{"https://s.example/versions/", "linux_x64"};
    for (const auto& buildDate : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        // A development parse whose build date is missing or only white space is refused before
        // any address is built.
        const ParsedVersion parsed{"dev_1_x", "1", buildDate, true};
        const auto url = build_version_download_url(parsed, target, "Vornu_Node");
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "Dev builds must include a build date");
    }
    // A padded build date is trimmed, giving the suffix "_d".
    const ParsedVersion padded{"dev_1_x", "1", " d ", true};
    EXPECT_EQ(*build_version_download_url(padded, target, "Vornu_Node"),
              "https://s.example/dev/versions/1/linux_x64/Vornu_Node_d.zip");
}

}  // namespace
}  // namespace vornu
