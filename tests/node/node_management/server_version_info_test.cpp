/*
 * Checks that parse_server_version keeps every string exactly as sent, falls back to fixed
 * defaults for missing or wrongly typed fields, and fails with one fixed message when no usable
 * version is present. It also checks that parse_auto_update_settings never fails, falling back to
 * false and "latest" instead.
 */
#include "node/node_management/server_version_info.h"

#include <gtest/gtest.h>

#include <string>

namespace vornu {
namespace {

// Strings keep their surrounding spaces; no field is trimmed on reading.
TEST(ParseServerVersion, ReadsEveryFieldAsReceived) {
    const auto info = parse_server_version(R"({
        "requiredVersion":" dev_2.81.01_x ","status":"ok","isProduction":true,"os":"linux",
        "version":" 2.81.01 ","buildDate":"2026_06_26T06_35_40z","uptime":12,
        "autoUpdateNodes":true,"serverEngine":"vask","protocolVersion":"p1","message":"m"})");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->requiredVersion, " dev_2.81.01_x ");
    EXPECT_EQ(info->status, "ok");
    EXPECT_TRUE(info->isProduction);
    EXPECT_EQ(info->os, "linux");
    EXPECT_EQ(info->version, " 2.81.01 ");
    EXPECT_EQ(info->buildDate, "2026_06_26T06_35_40z");
    EXPECT_EQ(info->uptime, 12u);
    EXPECT_TRUE(info->autoUpdateNodes);
    EXPECT_EQ(info->serverEngine, "vask");
    EXPECT_EQ(info->protocolVersion, "p1");
    EXPECT_EQ(info->message, "m");
}

// An empty or non-string requiredVersion reads as "latest". Uptime is taken only when it is a
// non-negative integer, up to the full unsigned 64-bit range, and autoUpdateNodes only when it is
// a real boolean. A missing buildDate is empty.
TEST(ParseServerVersion, DefaultsForMissingOrMistypedFields) {
    struct Case {
        const char* reply;
        std::string requiredVersion;
        uint64_t uptime;
        bool autoUpdateNodes;
    };
    const Case cases[] = {
        {R"({"version":"2.81.01"})", "latest", 0, false},
        {R"({"version":"2.81.01","requiredVersion":""})", "latest", 0, false},
        {R"({"version":"2.81.01","requiredVersion":5})", "latest", 0, false},
        {R"({"version":"2.81.01","uptime":-5})", "latest", 0, false},
        {R"({"version":"2.81.01","uptime":1.5})", "latest", 0, false},
        {R"({"version":"2.81.01","uptime":"7"})", "latest", 0, false},
        {R"({"version":"2.81.01","autoUpdateNodes":"true"})", "latest", 0, false},
        {R"({"version":"2.81.01","autoUpdateNodes":1})", "latest", 0, false},
        {R"({"version":"2.81.01","uptime":18446744073709551615})", "latest", 18446744073709551615u,
         false},
    };
    for (const auto& c : cases) {
        const auto info = parse_server_version(c.reply);
        ASSERT_TRUE(info) << c.reply;
        EXPECT_EQ(info->requiredVersion, c.requiredVersion) << c.reply;
        EXPECT_EQ(info->uptime, c.uptime) << c.reply;
        EXPECT_EQ(info->autoUpdateNodes, c.autoUpdateNodes) << c.reply;
        EXPECT_EQ(info->buildDate, "") << c.reply;
    }
}

// Whitespace only, a non-string, an absent key, or a reply that is not a JSON object all give the
// same error text.
TEST(ParseServerVersion, BlankOrMissingVersionFails) {
    for (const char* reply : {"", "not json", "null", "[]", R"({"version":"  \t"})",
                              R"({"version":5})", R"({"buildDate":"x"})", "{\"version\":\"\"}"}) {
        const auto info = parse_server_version(reply);
        ASSERT_FALSE(info) << reply;
        EXPECT_EQ(info.error(), "Failed to get Server version");
    }
}

// Returns settings rather than an error: an unparseable or empty reply, a wrong type or an empty
// version falls back to false and "latest".
TEST(ParseAutoUpdateSettings, ReadsTheTwoSettingsWithDefaults) {
    struct Case {
        const char* reply;
        bool autoUpdateNodes;
        std::string serverVersion;
    };
    const Case cases[] = {
        {R"({"autoUpdateNodes":true,"autoUpdateServerVersion":" 2.80.01 "})", true, " 2.80.01 "},
        {R"({"autoUpdateNodes":false})", false, "latest"},
        {R"({"autoUpdateServerVersion":""})", false, "latest"},
        {R"({"autoUpdateNodes":"yes","autoUpdateServerVersion":2})", false, "latest"},
        {"not json", false, "latest"},
        {"", false, "latest"},
    };
    for (const auto& c : cases) {
        const AutoUpdateSettings settings = parse_auto_update_settings(c.reply);
        EXPECT_EQ(settings.autoUpdateNodes, c.autoUpdateNodes) << c.reply;
        EXPECT_EQ(settings.autoUpdateServerVersion, c.serverVersion) << c.reply;
    }
}

}  // namespace
}  // namespace vornu
