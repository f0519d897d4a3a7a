/*
 * Tests the JSON configuration kept as compact text under vornuConfig in the node's own
 * environment. Export writes it, read and get parse it back, set rewrites one key in place, and
 * env_for_child passes it to started processes. Key order survives, concurrent sets from several
 * threads all land, and glibc's environment is never written. A text that is not a JSON object
 * reads as nothing, and sets leave it unchanged. redact_config_secrets masks three key names when
 * their values count as set.
 */
#include "core/config/env_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/process/child_process.h"
#include "tests/support/env_guard.h"

namespace vornu {
namespace {

using test::EnvGuard;

// Each test starts with `vornuConfig` unset.
class EnvConfigTest : public ::testing::Test {
  protected:
    // The env member is built before this body runs, so the unset goes through the guard for every
    // test.
    EnvConfigTest() { env.unset("vornuConfig"); }
    EnvGuard env;
};

TEST_F(EnvConfigTest, ExportStoresCompactJsonThatReadsBackInOrder) {
    // The keys are out of alphabetical order to show the text's order survives the round trip.
    Json object = Json::parse(R"({"b": 1, "a": [true, null], "c": {"x": "y"}})");
    ASSERT_TRUE(export_config_to_env(object));
    EXPECT_EQ(env_raw("vornuConfig"), R"({"b":1,"a":[true,null],"c":{"x":"y"}})");
    EXPECT_EQ(read_env_config(), object);
    EXPECT_EQ(env_config_or_empty().dump(), object.dump());
}

TEST_F(EnvConfigTest, NoObjectMeansEmptyTextNullOrNothing) {
    // Empty text and invalid UTF-8 inside an object read as nothing, silently. Text that fails to
    // parse or parses to a non-object writes one newline-ended message to stderr.
    struct Case {
        std::optional<std::string> text;
        bool complains;  // a text that is not a JSON object prints the reader's error
    } cases[] = {
        {std::nullopt, false}, {"", false},   {"{\"a\":\xff}", false},
        {"{not json", true},   {"[1]", true}, {"42", true},
    };
    for (const auto& c : cases) {
        if (c.text) {
            env_set("vornuConfig", *c.text);
        } else {
            env_unset("vornuConfig");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_env_config(), std::nullopt);
        EXPECT_EQ(env_config_or_empty(), Json::object());
        // Without an object, get gives an empty string, unlike the null returned for an absent key
        // in a present object.
        EXPECT_EQ(get_env_config_value("a"), Json(""));
        set_env_config_value("a", 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(env_raw("vornuConfig"), c.text);  // unchanged, unset stays unset
        EXPECT_EQ(err.empty(), !c.complains) << err;
        if (c.complains) {
            EXPECT_EQ(err.back(), '\n');
        }
    }
}

TEST_F(EnvConfigTest, GetReturnsACopyOrNullForAnAbsentKey) {
    ASSERT_TRUE(export_config_to_env(Json::parse(R"({"ffprobePath": "/x", "n": 0})")));
    EXPECT_EQ(get_env_config_value("ffprobePath"), Json("/x"));
    EXPECT_EQ(get_env_config_value("n"), Json(0));
    EXPECT_EQ(get_env_config_value("ccextractorPath"), Json(nullptr));
    // Key lookup is case sensitive.
    EXPECT_EQ(get_env_config_value("FFPROBEPATH"), Json(nullptr));
}

TEST_F(EnvConfigTest, SetReplacesInPlaceOrAppends) {
    ASSERT_TRUE(export_config_to_env(
        Json::parse(R"({"nodeName": "n", "nodeRegisteredCount": 0, "nodeID": "abc"})")));
    // An existing key keeps its place and takes the new value; a new key is appended at the end.
    set_env_config_value("nodeRegisteredCount", 2);
    set_env_config_value("seededWorkerLimits", Json::parse(R"({"transcodecpu": 1})"));
    EXPECT_EQ(env_raw("vornuConfig"), R"({"nodeName":"n","nodeRegisteredCount":2,"nodeID":"abc",)"
                                      R"("seededWorkerLimits":{"transcodecpu":1}})");
}

// Eight threads each add 100 distinct keys, so any lost read-modify-write shows up as fewer than
// 800 keys.
TEST_F(EnvConfigTest, ConcurrentSetsLoseNoUpdate) {
    ASSERT_TRUE(export_config_to_env(Json::object()));
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeysEach; ++k)
                set_env_config_value("t" + std::to_string(t) + "k" + std::to_string(k), k);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const Json result = env_config_or_empty();
    EXPECT_EQ(result.size(), static_cast<size_t>(kThreads * kKeysEach));
    EXPECT_EQ(result["t3k99"], 99);
}

TEST_F(EnvConfigTest, ChildrenReceiveTheConfiguration) {
    ASSERT_TRUE(export_config_to_env(Json::parse(R"({"nodeName": "n"})")));
    set_env_config_value("nodeRegisteredCount", 1);
    // env_for_child yields NAME=value strings, holding the text as of the last set.
    const auto child = env_for_child();
    EXPECT_NE(std::find(child.begin(), child.end(),
                        R"(vornuConfig={"nodeName":"n","nodeRegisteredCount":1})"),
              child.end());
}

// The configuration lives in the node's own environment: glibc's is never
// written (other threads may read it at any time), yet a started child sees it.
TEST_F(EnvConfigTest, LivesInTheNodesEnvironmentAndReachesAStartedChild) {
    ASSERT_EQ(std::getenv("vornuConfig"), nullptr);
    ASSERT_TRUE(export_config_to_env(Json::parse(R"({"nodeName": "n"})")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] { set_env_config_value("k" + std::to_string(t), t); });
    for (auto& thread : threads)
        thread.join();
    // Export and four threaded sets still leave the process environment without vornuConfig.
    EXPECT_EQ(std::getenv("vornuConfig"), nullptr);

    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "printf %s \"$vornuConfig\""};
    // The shell prints the variable it inherited. That must parse to the current object: nodeName
    // first, then the four keys, five in all.
    auto run = run_captured(options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    const Json seen = Json::parse(run->out);
    EXPECT_EQ(seen, env_config_or_empty());
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.begin().key(), "nodeName");
}

TEST(RedactConfigSecrets, MasksValuesThatCountAsSet) {
    // A value is masked when it is true, a nonzero number, a non-empty string, or any array or
    // object, even an empty one. null, false, 0, 0.0 and the empty string stay as they are. Names
    // match exactly, so ApiKey is kept.
    const std::pair<Json, Json> cases[] = {
        {Json::parse(R"({"apiKey": "k", "authSecretKey": "", "other": "k"})"),
         Json::parse(R"({"apiKey": "*****", "authSecretKey": "", "other": "k"})")},
        {Json::parse(R"({"seededApiKey": true, "apiKey": 5, "authSecretKey": -0.5})"),
         Json::parse(R"({"seededApiKey": "*****", "apiKey": "*****", "authSecretKey": "*****"})")},
        {Json::parse(R"({"apiKey": [], "authSecretKey": {}, "seededApiKey": "x"})"),
         Json::parse(R"({"apiKey": "*****", "authSecretKey": "*****", "seededApiKey": "*****"})")},
        {Json::parse(R"({"apiKey": null, "authSecretKey": false, "seededApiKey": 0})"),
         Json::parse(R"({"apiKey": null, "authSecretKey": false, "seededApiKey": 0})")},
        {Json::parse(R"({"apiKey": 0.0, "ApiKey": "k"})"),
         Json::parse(R"({"apiKey": 0.0, "ApiKey": "k"})")},
        {Json::object(), Json::object()},
    };
    for (const auto& [input, expected] : cases) {
        const Json redacted = redact_config_secrets(input);
        EXPECT_EQ(redacted.dump(), expected.dump()) << input.dump();
    }
}

}  // namespace
}  // namespace vornu
