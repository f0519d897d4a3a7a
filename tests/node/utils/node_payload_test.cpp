/*
 * Checks the JSON body a node sends when it registers: the order of its keys, the configuration
 * values copied into it, and the node facts that follow them. Each test builds a payload with
 * build_node_payload from a fixed sample configuration, a plugin-download flag, worker-limit seeds
 * and a registration count. It then compares the keys through keys_of and the values by lookup or
 * by compact dump. The docker facts follow the inContainer environment variable, so the tests that
 * check them first set or unset it through an EnvGuard.
 */
#include "node/utils/node_payload.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/runtime_paths.h"
#include "tests/support/env_guard.h"

namespace vornu {
namespace {

// Fills the fields that every payload carries and leaves ccextractorPath and ffprobePath unset, so
// the base key list has no entries for them. The priority of -1 is used later to show how the
// number is written.
NodeConfig sample_config() {
    NodeConfig config;
    config.nodeID = "id-1";
    config.nodeName = "quiet-otter";
    config.serverURL = "http://10.0.0.5:8266";
    config.serverIP = "10.0.0.5";
    config.serverPort = "8266";
    config.handbrakePath = "/usr/bin/HandBrakeCLI";
    config.ffmpegPath = "/usr/bin/ffmpeg";
    config.mkvpropeditPath = "/usr/bin/mkvpropedit";
    config.nodeType = "mapped";
    config.unmappedNodeCache = "/cache";
    config.logLevel = "INFO";
    config.priority = -1;
    config.cronPluginUpdate = "";
    config.apiKey = "secret-key";
    config.pollInterval = 2000;
    return config;
}

// Returns the keys in iteration order. The key-order tests therefore depend on the payload keeping
// insertion order rather than sorting its keys.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST(RegistrationPayload, KeysFollowTheConfigurationThenTheNodeFacts) {
    test::EnvGuard env;
    // With inContainer absent, both docker facts are false, which the expected platform string
    // below relies on.
    env.unset("inContainer");
    // The true argument reappears as initPluginDownload and the 3 as nodeRegisteredCount. The
    // empty braces give an empty seededWorkerLimits object.
    Json payload = build_node_payload(sample_config(), true, {}, 3);
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"nodeID",
                                                          "nodeName",
                                                          "serverURL",
                                                          "serverIP",
                                                          "serverPort",
                                                          "handbrakePath",
                                                          "ffmpegPath",
                                                          "mkvpropeditPath",
                                                          "pathTranslators",
                                                          "nodeType",
                                                          "unmappedNodeCache",
                                                          "logLevel",
                                                          "priority",
                                                          "cronPluginUpdate",
                                                          "apiKey",
                                                          "maxLogSizeMB",
                                                          "pollInterval",
                                                          "startPaused",
                                                          "platform_arch_isdocker",
                                                          "processPid",
                                                          "nodeVersion",
                                                          "nodeEngine",
                                                          "protocolVersion",
                                                          "inDocker",
                                                          "initPluginDownload",
                                                          "seededWorkerLimits",
                                                          "nodeRegisteredCount"}));
    EXPECT_EQ(payload["apiKey"], "secret-key");
    EXPECT_EQ(payload["processPid"], static_cast<uint32_t>(getpid()));
    // The expected string assumes the tests run on a Linux x64 host.
    EXPECT_EQ(payload["platform_arch_isdocker"], "linux_x64_docker_false");
    EXPECT_EQ(payload["nodeVersion"], app_version());
    EXPECT_EQ(payload["nodeEngine"], "vask");
    EXPECT_EQ(payload["protocolVersion"], "vask-bootstrap-1");
    EXPECT_EQ(payload["inDocker"], false);
    EXPECT_EQ(payload["initPluginDownload"], true);
    EXPECT_EQ(payload["seededWorkerLimits"], Json::object());
    EXPECT_EQ(payload["nodeRegisteredCount"], 3);
    // Priority -1 must be dumped as -1.0, so it goes out as a floating number and not as an
    // integer.
    EXPECT_NE(json_dump_compact(payload).find(R"("priority":-1.0,)"), std::string::npos);
}

TEST(RegistrationPayload, OptionalToolPathsSeedsAndPriority) {
    NodeConfig config = sample_config();
    config.ccextractorPath = "/opt/ccextractor";
    config.ffprobePath = "/usr/bin/ffprobe";
    // A NaN priority is expected to come out as JSON null, since JSON has no NaN.
    config.priority = std::numeric_limits<double>::quiet_NaN();
    Json payload =
        build_node_payload(config, false, {{"transcodegpu", 2}, {"healthcheckcpu", -1}}, 0);
    auto keys = keys_of(payload);
    // Optional tool paths that are set sit straight after mkvpropeditPath and before
    // pathTranslators.
    auto at = std::find(keys.begin(), keys.end(), "mkvpropeditPath");
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(*(at + 1), "ccextractorPath");
    EXPECT_EQ(*(at + 2), "ffprobePath");
    EXPECT_EQ(*(at + 3), "pathTranslators");
    EXPECT_TRUE(payload["priority"].is_null());
    // The seeds were given as transcodegpu then healthcheckcpu, but the dump lists them
    // alphabetically.
    EXPECT_EQ(json_dump_compact(payload["seededWorkerLimits"]),
              R"({"healthcheckcpu":-1,"transcodegpu":2})");
}

TEST(RegistrationPayload, InDockerOnlyForExactlyTrue) {
    // Only the exact lowercase string true counts as a container. Other casing, 1 and an empty
    // value all yield false, and the platform string follows the same flag.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"TRUE", false}, {"1", false}, {"", false}};
    for (const auto& [value, in_docker] : cases) {
        test::EnvGuard env;
        env.set("inContainer", value);
        Json payload = build_node_payload(sample_config(), false, {}, 0);
        EXPECT_EQ(payload["inDocker"], in_docker) << value;
        EXPECT_EQ(payload["platform_arch_isdocker"],
                  in_docker ? "linux_x64_docker_true" : "linux_x64_docker_false")
            << value;
    }
}

}  // namespace
}  // namespace vornu
