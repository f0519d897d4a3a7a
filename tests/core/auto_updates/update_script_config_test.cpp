/*
 * Checks serialize_update_script_config. The config is appended as compact JSON with eleven keys
 * in a fixed order, and name is nested under "config". Quotes and backslashes are escaped and read
 * back unchanged. A path that is not valid UTF-8 fails with a fixed error and leaves the output
 * empty.
 */
#include "core/auto_updates/update_script_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vornu {
namespace {

// Quotes and a backslash in the paths exercise JSON escaping.
UpdateScriptConfig sample() {
    UpdateScriptConfig config;
    config.launchExeDir = "/opt/v\"n/Vornu_Node";
    config.launchExePath = "/opt/v\"n/Vornu_Node/Vornu_Node";
    config.logPathDir = "/opt/logs";
    config.appsDir = "/opt/v\"n";
    config.moduleName = "Vornu_Node";
    config.toDeletePath = "/data/.staging/update_Vornu_Node/to\\Delete";
    config.action = "update";
    config.killAllProcessesDuringUpdate = true;
    config.signalFilePath = "/data/.staging/update_Vornu_Node/update.1767225600000.txt";
    return config;
}

// The JSON is appended after the existing "prefix:" text. inDocker and underServiceManager come
// out false because the sample never sets them.
TEST(SerializeUpdateScriptConfig, WritesElevenKeysInOrderAsCompactJson) {
    std::string out = "prefix:";
    ASSERT_TRUE(serialize_update_script_config(sample(), out));
    EXPECT_EQ(out,
              "prefix:"
              R"({"launchExeDir":"/opt/v\"n/Vornu_Node","launchExePath":"/opt/v\"n/Vornu_Node/)"
              R"(Vornu_Node","logPathDir":"/opt/logs","appsDir":"/opt/v\"n","config":{"name":)"
              R"("Vornu_Node"},"toDeletePath":"/data/.staging/update_Vornu_Node/to\\Delete",)"
              R"("action":"update","killAllProcessesDuringUpdate":true,"signalFilePath":)"
              R"("/data/.staging/update_Vornu_Node/update.1767225600000.txt","inDocker":false,)"
              R"("underServiceManager":false})");
    // The updater reads the path back unchanged.
    const auto parsed = nlohmann::json::parse(out.substr(7));
    EXPECT_EQ(parsed["toDeletePath"], "/data/.staging/update_Vornu_Node/to\\Delete");
}

TEST(SerializeUpdateScriptConfig, APathThatIsNotUtf8FailsAndWritesNothing) {
    // A pointer to member lets one loop spoil each of three path fields in turn with a 0xff byte.
    for (auto field : {&UpdateScriptConfig::launchExePath, &UpdateScriptConfig::signalFilePath,
                       &UpdateScriptConfig::toDeletePath}) {
        UpdateScriptConfig config = sample();
        config.*field = std::string("/opt/bad\xff");
        std::string out;
        const Status status = serialize_update_script_config(config, out);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "path contains invalid UTF-8 characters");
        // A failure writes nothing at all, not even a partial object.
        EXPECT_EQ(out, "");
    }
}

}  // namespace
}  // namespace vornu
