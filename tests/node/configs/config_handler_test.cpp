/*
 * Tests the node configuration code: normalise_node_config on merged JSON objects,
 * finalize_node_config and clone_node_config on NodeConfig records, the priority text from
 * build_env_config, and load_node_config end to end against real files. The fixtures first unset
 * every configuration key and related variable through an EnvGuard, so each test starts from an
 * empty environment. LoadNodeConfig adds a TempDir and RuntimePaths that point at a root data
 * folder inside it. The loading tests check the written file text and the key order of both the
 * saved file and the `vornuConfig` export, read back through env_raw, get_env_config_value and
 * env_config_or_empty. They also check that a failed start changes neither the file nor the
 * export.
 */
#include "node/configs/config_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "core/base64.h"
#include "core/config/env_config.h"
#include "core/env.h"
#include "core/norm_join_path.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

// The key order tests compare this list, so they depend on Json iterating keys in the order it
// stores them, not sorted.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// regex_match needs the whole string to match, so only exactly seven ASCII letters or digits pass;
// the six-letter "legacy" fails, which tells a freshly drawn identity apart from a legacy name.
bool is_node_id(const std::string& id) {
    return std::regex_match(id, std::regex("[A-Za-z0-9]{7}"));
}

// No configuration key, `vornuConfig` or container flag set unless a test sets it.
class ConfigEnvTest : public ::testing::Test {
  protected:
    // Unsets each key in NODE_CONFIG_KEYS plus the export, container, pid, platform and extra
    // keys, so a value already in the process environment cannot reach the merge.
    ConfigEnvTest() {
        for (auto key : NODE_CONFIG_KEYS)
            env.unset(std::string(key));
        for (const char* key : {"vornuConfig", "inContainer", "processPid",
                                "platform_arch_isdocker", "extraKey", "otherKey"})
            env.unset(key);
    }
    // Tests set and unset variables through this guard.
    EnvGuard env;
};

using NormaliseNodeConfig = ConfigEnvTest;

// A text nodeID replaces the default nodeName and is itself kept in the first place, unless the
// environment sets nodeName.
TEST_F(NormaliseNodeConfig, LegacyNodeIdNamesTheNodeUnlessTheEnvironmentDoes) {
    Json merged = Json::parse(R"({"nodeID": "legacy", "nodeName": "default-name", "last": 1})");
    normalise_node_config(merged);
    EXPECT_EQ(merged["nodeName"], "legacy");
    EXPECT_EQ(merged["nodeID"], "legacy");
    EXPECT_EQ(keys_of(merged)[0], "nodeID");

    // With nodeName in the environment, the object's nodeName is kept, nodeID is dropped and the
    // missing serverURL is appended at the end.
    env.set("nodeName", "from-env");
    merged = Json::parse(R"({"nodeID": "legacy", "nodeName": "from-env", "last": 1})");
    normalise_node_config(merged);
    EXPECT_EQ(merged["nodeName"], "from-env");
    EXPECT_FALSE(merged.contains("nodeID"));
    // The last key takes the removed key's place.
    EXPECT_EQ(keys_of(merged), (std::vector<std::string>{"last", "nodeName", "serverURL"}));
}

// Empty, null and numeric ids are all removed the same way, and "z", the last key, moves into the
// first place.
TEST_F(NormaliseNodeConfig, EmptyOrNonTextNodeIdIsRemoved) {
    for (const char* id : {R"("")", "null", "5"}) {
        // Each id is JSON text spliced into the object, so the three cases give a string, a null
        // and a number.
        Json merged = Json::parse(std::string(R"({"nodeID": )") + id +
                                  R"(, "nodeName": "n", "serverURL": "http://h:1", "z": 1})");
        normalise_node_config(merged);
        EXPECT_EQ(keys_of(merged), (std::vector<std::string>{"z", "nodeName", "serverURL"})) << id;
    }
}

// A text converts only when the whole string is the exact form: priority as a float (a whole "-3"
// dumps as -3.0), pollInterval and maxLogSizeMB as unsigned integers, startPaused as a boolean in
// any letter case. Anything else stays a string: surrounding spaces, overflow such as 1e400, inf
// or NaN, units, a minus sign on an unsigned key, or "1" and "yes" for a boolean.
// 18446744073709551615 is the largest unsigned 64-bit value, so it converts, while one more stays
// text.
TEST_F(NormaliseNodeConfig, TextsBecomeNumbersAndBooleansOnlyInTheirExactForms) {
    struct Case {
        const char* key;
        const char* text;
        const char* result;  // the member as JSON text afterwards
    } cases[] = {
        {"priority", "2.5", "2.5"},
        {"priority", "-3", "-3.0"},
        {"priority", "+1e2", "100.0"},
        {"priority", ".5", "0.5"},
        {"priority", " 2.5", "\" 2.5\""},
        {"priority", "2.5 ", "\"2.5 \""},
        {"priority", "high", "\"high\""},
        {"priority", "1e400", "\"1e400\""},
        {"priority", "inf", "\"inf\""},
        {"priority", "NaN", "\"NaN\""},
        {"priority", "", "\"\""},
        {"pollInterval", "+1500", "1500"},
        {"pollInterval", "0", "0"},
        {"pollInterval", "18446744073709551615", "18446744073709551615"},
        {"pollInterval", "18446744073709551616", "\"18446744073709551616\""},
        {"pollInterval", "1500ms", "\"1500ms\""},
        {"pollInterval", "-5", "\"-5\""},
        {"pollInterval", "++5", "\"++5\""},
        {"pollInterval", "+", "\"+\""},
        {"pollInterval", " 1", "\" 1\""},
        {"maxLogSizeMB", "25", "25"},
        {"maxLogSizeMB", "abc", "\"abc\""},
        {"startPaused", "TRUE", "true"},
        {"startPaused", "False", "false"},
        {"startPaused", "1", "\"1\""},
        {"startPaused", "yes", "\"yes\""},
    };
    // A fresh object per case, already holding nodeName and serverURL, so each check sees only the
    // one member's conversion.
    for (const auto& c : cases) {
        Json merged = Json::parse(R"({"nodeName": "n", "serverURL": "http://h:1"})");
        // Stored as a JSON string before normalising, the form an environment value arrives in.
        merged[c.key] = c.text;
        normalise_node_config(merged);
        // The dumped text shows the type: "2.5" is a number, while "\"2.5\"" is the string left as
        // it was.
        EXPECT_EQ(merged[c.key].dump(), c.result) << c.key << " " << c.text;
    }
}

TEST_F(NormaliseNodeConfig, ServerUrlIsRebuiltWhenEmptyOrWhenOnlyTheEnvironmentNamesTheHost) {
    struct Case {
        const char* object;
        const char* envServerIP;
        const char* envServerURL;
        const char* url;
    } cases[] = {
        {R"({"serverIP": "1.2.3.4", "serverPort": "9000"})", nullptr, nullptr,
         "http://1.2.3.4:9000"},
        {R"({"serverURL": "", "serverIP": "", "serverPort": ""})", nullptr, nullptr,
         "http://0.0.0.0:8266"},
        {R"({"serverURL": 5, "serverPort": 8266})", nullptr, nullptr, "http://0.0.0.0:8266"},
        {R"({"serverURL": "https://h:9000", "serverIP": "h", "serverPort": "9000"})", nullptr,
         nullptr, "https://h:9000"},
        {R"({"serverURL": "https://h:9000", "serverIP": "10.0.0.5", "serverPort": "9000"})",
         "10.0.0.5", nullptr, "http://10.0.0.5:9000"},
        {R"({"serverURL": "https://e:1", "serverIP": "10.0.0.5", "serverPort": "9000"})",
         "10.0.0.5", "https://e:1", "https://e:1"},
    };
    for (const auto& c : cases) {
        EnvGuard local;
        // A null pointer in the table means the variable stays unset for that case.
        if (c.envServerIP) local.set("serverIP", c.envServerIP);
        if (c.envServerURL) local.set("serverURL", c.envServerURL);
        Json merged = Json::parse(c.object);
        // Each case gets a name so that only the URL rule differs.
        merged["nodeName"] = "n";
        normalise_node_config(merged);
        EXPECT_EQ(merged["serverURL"], c.url) << c.object;
    }
}

// Expected forms: Base64 text is decoded and parsed as JSON, plain JSON text is parsed, and any
// text that neither parses directly nor decodes to valid UTF-8 JSON is left as the original
// string.
TEST_F(NormaliseNodeConfig, PathTranslatorTextsAreDecoded) {
    const std::string list = R"([{"server":"/srv","node":"/mnt","x":1}])";
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {"W3sic2VydmVyIjoiL3NydiIsIm5vZGUiOiIvbW50IiwieCI6MX1d", list},  // Base64 of the list
        {list, list},
        {"[]", "[]"},
        {"{}", "{}"},  // parsed; the record reader refuses it later
        {"not json", "\"not json\""},
        {"/w==", "\"/w==\""},                  // Base64 of a byte that is not UTF-8
        {"bm90IGpzb24=", "\"bm90IGpzb24=\""},  // Base64 of text that is not JSON
    };
    for (const auto& c : cases) {
        Json merged = Json::parse(R"({"nodeName": "n", "serverURL": "http://h:1"})");
        merged["pathTranslators"] = c.text;
        normalise_node_config(merged);
        EXPECT_EQ(merged["pathTranslators"].dump(), c.result) << c.text;
    }
    // Confirms the first case really goes through the Base64 path rather than matching as plain
    // text.
    ASSERT_EQ(base64_decode(cases[0].text), list);
}

// A missing, empty or non-text name is replaced with a drawn name; the regex checks only the
// lowercase word-hyphen-word shape, since the words are random.
TEST_F(NormaliseNodeConfig, MissingEmptyOrNonTextNodeNameGetsARandomName) {
    for (const char* object : {R"({})", R"({"nodeName": ""})", R"({"nodeName": 7})"}) {
        Json merged = Json::parse(object);
        normalise_node_config(merged);
        ASSERT_TRUE(merged["nodeName"].is_string()) << object;
        EXPECT_TRUE(
            std::regex_match(merged["nodeName"].get<std::string>(), std::regex("[a-z]+-[a-z]+")))
            << object;
    }
}

// finalize_node_config overwrites any nodeID, even "legacy", with a fresh seven-character
// identity, and each call draws again. With the defaults rooted at /data it gives the default URL,
// one translator and the cache at /data/unmappedNodeCache.
TEST(FinalizeNodeConfig, DrawsTheIdentityAndAppliesTheNodeType) {
    NodeConfig config = NODE_CONFIG_DEFAULTS("/data");
    config.nodeName = "able-addax";
    config.nodeID = "legacy";
    finalize_node_config(config);
    EXPECT_TRUE(is_node_id(config.nodeID)) << config.nodeID;
    EXPECT_EQ(config.serverURL, "http://0.0.0.0:8266");
    EXPECT_EQ(config.pathTranslators.size(), 1u);
    EXPECT_EQ(config.unmappedNodeCache, "/data/unmappedNodeCache");
    const std::string first = config.nodeID;
    finalize_node_config(config);
    EXPECT_NE(config.nodeID, first);

    // nodeType is compared case-sensitively: "Unmapped" is handled as mapped, keeping the
    // translator and the shared cache folder, and an explicit https URL is left alone.
    NodeConfig capital = NODE_CONFIG_DEFAULTS("/data");
    capital.nodeType = "Unmapped";
    capital.serverURL = "https://h";
    finalize_node_config(capital);
    EXPECT_EQ(capital.serverURL, "https://h");
    EXPECT_EQ(capital.pathTranslators.size(), 1u);
    EXPECT_EQ(capital.unmappedNodeCache, "/data/unmappedNodeCache");

    NodeConfig unmapped = NODE_CONFIG_DEFAULTS("/data");
    unmapped.nodeName = "able-addax";
    unmapped.nodeType = "unmapped";
    // Lowercase "unmapped" clears the translators and appends nodeName to the cache path, here
    // giving /data/unmappedNodeCache/able-addax.
    finalize_node_config(unmapped);
    EXPECT_TRUE(unmapped.pathTranslators.empty());
    EXPECT_EQ(unmapped.unmappedNodeCache, "/data/unmappedNodeCache/able-addax");
}

// Changing the clone's nested extra array must leave the original's [1] unchanged, so
// clone_node_config copies the translators' JSON, not a shared reference.
TEST(CloneNodeConfig, CopiesTranslatorsDeeply) {
    NodeConfig config = NODE_CONFIG_DEFAULTS("/data");
    config.pathTranslators[0].extra["deep"] = Json::array({1});
    NodeConfig copy = clone_node_config(config);
    copy.pathTranslators[0].extra["deep"].push_back(2);
    EXPECT_EQ(config.pathTranslators[0].extra.dump(), R"({"deep":[1]})");
}

// Whole priorities are written as integers and fractions as floats. 2^63 is accepted as whole but
// written as the 64-bit signed maximum, and -2^63 is written exactly. 1e19 stays a float, and NaN
// becomes null.
TEST(BuildEnvConfig, PriorityIsAnIntegerWhenWhole) {
    const std::pair<double, std::string> cases[] = {
        {-1.0, "-1"},
        {2.5, "2.5"},
        {0.0, "0"},
        {9223372036854775808.0, "9223372036854775807"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {1e19, "1e+19"},
        {std::nan(""), "null"},
    };
    for (const auto& [priority, text] : cases) {
        NodeConfig config = NODE_CONFIG_DEFAULTS("/data");
        config.priority = priority;
        EXPECT_EQ(build_env_config(config, Json::object())["priority"].dump(), text) << priority;
    }
}

// Loads through the real files under a temporary root data folder.
class LoadNodeConfig : public ConfigEnvTest {
  protected:
    // Paths are built with norm_join_path, the same way the expectations below build theirs, so
    // string comparisons match.
    LoadNodeConfig() {
        paths.rootDataPath = tmp.path() / "root";
        paths.configsDir = norm_join_path({tmp.str(), "root", "configs"});
        paths.configFile = norm_join_path({paths.configsDir, "Vornu_Node_Config.json"});
    }

    // Raw text, so tests can compare formatting and check the file byte for byte after a failed
    // start.
    std::string saved() const { return read_file(paths.configFile); }
    Json saved_json() const { return Json::parse(saved()); }
    // Writes straight to the path paths.configFile names, creating the folders under the temporary
    // root.
    void write_config(const std::string& text) const {
        tmp.write_file("root/configs/Vornu_Node_Config.json", text);
    }
    // Lists every name in the configs folder, so a test can check that no other file was left
    // beside the configuration.
    std::vector<std::string> configs_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(paths.configsDir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir tmp;
    RuntimePaths paths;
};

// With no file, the first start writes the defaults with two-space indentation in a fixed key
// order. startPaused comes first, nodeID is absent and priority is written as -1.0.
TEST_F(LoadNodeConfig, FirstStartWritesTheCompletedFile) {
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(is_node_id(config->nodeID)) << config->nodeID;
    EXPECT_EQ(config->serverURL, "http://0.0.0.0:8266");
    // The cache folder in the file is this normalised root plus /unmappedNodeCache.
    const std::string root = norm_join_path({tmp.str(), "root"});
    EXPECT_EQ(saved(),
              "{\n"
              "  \"startPaused\": false,\n"
              "  \"nodeName\": \"" +
                  config->nodeName +
                  "\",\n"
                  "  \"serverURL\": \"http://0.0.0.0:8266\",\n"
                  "  \"serverIP\": \"0.0.0.0\",\n"
                  "  \"serverPort\": \"8266\",\n"
                  "  \"handbrakePath\": \"\",\n"
                  "  \"ffmpegPath\": \"\",\n"
                  "  \"mkvpropeditPath\": \"\",\n"
                  "  \"pathTranslators\": [\n"
                  "    {\n"
                  "      \"server\": \"\",\n"
                  "      \"node\": \"\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"nodeType\": \"mapped\",\n"
                  "  \"unmappedNodeCache\": \"" +
                  root +
                  "/unmappedNodeCache\",\n"
                  "  \"logLevel\": \"INFO\",\n"
                  "  \"priority\": -1.0,\n"
                  "  \"cronPluginUpdate\": \"\",\n"
                  "  \"apiKey\": \"\",\n"
                  "  \"maxLogSizeMB\": 10,\n"
                  "  \"pollInterval\": 2000\n"
                  "}");
    EXPECT_EQ(configs_entries(), std::vector<std::string>{"Vornu_Node_Config.json"});
}

// The export has its own key order: nodeName first, platform_arch_isdocker and processPid after
// priority, startPaused near the end and nodeID last.
TEST_F(LoadNodeConfig, FirstStartExportsTheEnvironmentConfiguration) {
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    // env_raw gives the variable's raw text, or nullopt when unset.
    const auto text = env_raw("vornuConfig");
    ASSERT_TRUE(text);
    const Json exported = Json::parse(*text);
    EXPECT_EQ(keys_of(exported), (std::vector<std::string>{"nodeName",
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
                                                           "platform_arch_isdocker",
                                                           "processPid",
                                                           "cronPluginUpdate",
                                                           "apiKey",
                                                           "maxLogSizeMB",
                                                           "pollInterval",
                                                           "startPaused",
                                                           "nodeID"}));
    EXPECT_EQ(exported["nodeName"], config->nodeName);
    EXPECT_EQ(exported["nodeID"], config->nodeID);
    // The file holds -1.0, but the export goes through build_env_config, so the whole priority
    // becomes the integer -1.
    EXPECT_EQ(exported["priority"].dump(), "-1");
    EXPECT_EQ(exported["processPid"], ::getpid());
    EXPECT_EQ(exported["platform_arch_isdocker"], "linux_x64_docker_false");
    EXPECT_EQ(exported["pollInterval"], 2000);
    EXPECT_EQ(exported["startPaused"], false);
    // A key in neither the defaults nor the file reads as JSON null from the export.
    EXPECT_EQ(get_env_config_value("ffprobePath"), Json(nullptr));
    // Compact text.
    EXPECT_EQ(text->find(": "), std::string::npos);
}

// Each load draws a new nodeID but keeps the saved name, and re-saving leaves the file's key order
// unchanged.
TEST_F(LoadNodeConfig, SecondStartKeepsTheNameAndTheFilesFurtherKeys) {
    auto first = load_node_config(paths);
    ASSERT_TRUE(first) << first.error();
    const std::vector<std::string> firstKeys = keys_of(saved_json());
    auto second = load_node_config(paths);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->nodeName, first->nodeName);
    EXPECT_NE(second->nodeID, first->nodeID);
    EXPECT_EQ(keys_of(saved_json()), firstKeys);

    // Appends two keys the first start never wrote, with ffprobePath after extraKey in the file.
    Json file = saved_json();
    file["extraKey"] = "kept";
    file["ffprobePath"] = "/usr/bin/ffprobe";
    write_config(json_dump_pretty(file));
    auto third = load_node_config(paths);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->ffprobePath, "/usr/bin/ffprobe");
    const Json rewritten = saved_json();
    EXPECT_EQ(rewritten["extraKey"], "kept");
    // The emptied nodeID's place is taken by the last further key.
    EXPECT_EQ(keys_of(rewritten)[0], "ffprobePath");
    EXPECT_EQ(rewritten["nodeName"], first->nodeName);

    // In the export, further keys follow startPaused in the file's order (ffprobePath, then
    // extraKey), and nodeID still comes last.
    const Json exported = env_config_or_empty();
    const auto keys = keys_of(exported);
    // Position of a key in the export; a missing key gives keys.size(), which would fail the
    // comparisons.
    const auto at = [&](const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) - keys.begin();
    };
    EXPECT_EQ(at("ffprobePath"), at("startPaused") + 1);
    EXPECT_EQ(at("extraKey"), at("startPaused") + 2);
    EXPECT_EQ(keys.back(), "nodeID");
    EXPECT_EQ(get_env_config_value("ffprobePath"), "/usr/bin/ffprobe");
}

// The environment text "3000" is saved as the number 3000, and since the file now holds it, the
// value survives after the variable is unset.
TEST_F(LoadNodeConfig, EnvironmentPollIntervalIsStoredAsANumberAndPersists) {
    env.set("pollInterval", "3000");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->pollInterval, 3000u);
    // No quotes after the colon in the pretty text, so the file stores a number.
    EXPECT_NE(saved().find("\"pollInterval\": 3000"), std::string::npos);

    env.unset("pollInterval");
    auto again = load_node_config(paths);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->pollInterval, 3000u);
    EXPECT_EQ(get_env_config_value("pollInterval"), 3000);
}

// A key in neither the defaults nor the file is appended; the removal of the
// empty `nodeID` then moves it to the front.
TEST_F(LoadNodeConfig, EnvironmentOnlyKeyIsAppendedThenTakesTheFirstPlace) {
    env.set("ccextractorPath", "/opt/ccx/ccextractor");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->ccextractorPath, "/opt/ccx/ccextractor");
    const auto keys = keys_of(saved_json());
    // The first-start file has 17 keys; ccextractorPath makes 18. It is appended last, then takes
    // the removed nodeID's first place, leaving startPaused at the end.
    ASSERT_EQ(keys.size(), 18u);
    EXPECT_EQ(keys[0], "ccextractorPath");
    EXPECT_EQ(keys[1], "nodeName");
    EXPECT_EQ(keys.back(), "startPaused");
    EXPECT_EQ(get_env_config_value("ccextractorPath"), "/opt/ccx/ccextractor");
}

TEST_F(LoadNodeConfig, PathTranslatorsFromTheEnvironmentBecomeArrays) {
    const std::string list = R"([{"server":"/srv","node":"/mnt","x":1}])";
    for (const std::string& text :
         {std::string("W3sic2VydmVyIjoiL3NydiIsIm5vZGUiOiIvbW50IiwieCI6MX1d"), list}) {
        env.set("pathTranslators", text);
        auto config = load_node_config(paths);
        ASSERT_TRUE(config) << config.error();
        ASSERT_EQ(config->pathTranslators.size(), 1u);
        EXPECT_EQ(config->pathTranslators[0].server, "/srv");
        // The saved array keeps the translator's further member x as well as server and node.
        EXPECT_EQ(saved_json()["pathTranslators"].dump(), list);
        // A mapped node exports the file's list as written.
        EXPECT_EQ(get_env_config_value("pathTranslators").dump(), list);
    }
}

// A legacy nodeID in the file names the node. The file keeps nodeID as "old-name", while the
// record and the export get a freshly drawn identity.
TEST_F(LoadNodeConfig, LegacyNodeIdInTheFile) {
    write_config(R"({"nodeID": "old-name", "apiKey": "k"})");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->nodeName, "old-name");
    EXPECT_TRUE(is_node_id(config->nodeID));
    EXPECT_EQ(saved_json()["nodeID"], "old-name");
    EXPECT_EQ(saved_json()["nodeName"], "old-name");
    EXPECT_EQ(get_env_config_value("nodeID"), config->nodeID);

    // Once the environment names the node, the legacy nodeID is removed from the rewritten file.
    env.set("nodeName", "env-name");
    auto renamed = load_node_config(paths);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->nodeName, "env-name");
    EXPECT_FALSE(saved_json().contains("nodeID"));
}

// For an unmapped node, the record and the export lose the translators and get a cache folder per
// node.
TEST_F(LoadNodeConfig, UnmappedNodeHasNoTranslatorsAndItsOwnCacheFolder) {
    write_config(R"({"nodeName": "able-addax", "nodeType": "unmapped",
                     "pathTranslators": [{"server": "/s", "node": "/n"}]})");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->pathTranslators.empty());
    EXPECT_EQ(config->unmappedNodeCache,
              norm_join_path({tmp.str(), "root", "unmappedNodeCache", "able-addax"}));
    EXPECT_EQ(get_env_config_value("pathTranslators"), Json::array());
    EXPECT_EQ(get_env_config_value("unmappedNodeCache"), config->unmappedNodeCache);
    // The file keeps what it held; only the record is finalised.
    EXPECT_EQ(saved_json()["pathTranslators"].size(), 1u);
    EXPECT_EQ(saved_json()["unmappedNodeCache"],
              norm_join_path({tmp.str(), "root", "unmappedNodeCache"}));
}

// The https URL from the file is rebuilt as http from the environment's IP and the file's port.
TEST_F(LoadNodeConfig, EnvironmentServerIpRebuildsAnHttpsUrl) {
    write_config(R"({"serverURL": "https://example.com:9000", "serverPort": "9000"})");
    env.set("serverIP", "10.0.0.5");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->serverURL, "http://10.0.0.5:9000");
}

// Each failing start must report an error containing the expected text, leave the file byte for
// byte as written, leave no other entry, create no file when there was none, and leave vornuConfig
// unset.
TEST_F(LoadNodeConfig, BadInputFailsTheStartAndLosesNothing) {
    const std::string good = R"({"nodeName": "kept-name", "pollInterval": 2500})";
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        const char* envKey;
        const char* envValue;
        std::string error;
    } cases[] = {
        {"not JSON", "{\"nodeName\": ", nullptr, nullptr, "parse error at line 1, column 14"},
        {"env poll text, first start", "", "pollInterval", "abc",
         "invalid type: string \"abc\", expected u64"},
        {"env poll text", good, "pollInterval", "abc",
         "invalid type: string \"abc\", expected u64"},
        {"env priority", good, "priority", " 2.5", "invalid type: string \" 2.5\", expected f64"},
        {"env startPaused", good, "startPaused", "1",
         "invalid type: string \"1\", expected a boolean"},
        {"env translators", good, "pathTranslators", "[{\"server\": \"/s\"}]",
         "missing field `node`"},
        {"file serverPort number", R"({"serverPort": 8266})", nullptr, nullptr,
         "invalid type: integer `8266`, expected a string"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears the whole root so a file from the previous case cannot remain; the error code is
        // ignored because the root may not exist yet.
        fs::remove_all(tmp.path() / "root", ec);
        env.unset("vornuConfig");
        // An empty file text means the case starts without a configuration file.
        if (!c.file.empty()) write_config(c.file);
        EnvGuard local;
        if (c.envKey) local.set(c.envKey, c.envValue);
        auto config = load_node_config(paths);
        ASSERT_FALSE(config) << c.name;
        EXPECT_NE(config.error().find(c.error), std::string::npos)
            << c.name << ": " << config.error();
        if (c.file.empty()) {
            EXPECT_FALSE(fs::exists(paths.configFile)) << c.name;
        } else {
            EXPECT_EQ(saved(), c.file) << c.name;
            EXPECT_EQ(configs_entries(), std::vector<std::string>{"Vornu_Node_Config.json"})
                << c.name;
        }
        EXPECT_EQ(env_raw("vornuConfig"), std::nullopt) << c.name;
    }
}

// A plain file where the configs folder belongs fails the load with "Not a directory", and its
// content must stay untouched.
TEST_F(LoadNodeConfig, AFileWhereTheConfigsFolderShouldBeFailsTheStart) {
    tmp.write_file("root/configs", "a file");
    auto config = load_node_config(paths);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "Not a directory");
    EXPECT_EQ(read_file(tmp.path() / "root" / "configs"), "a file");
}

// The export holds the key in clear text for the process. redact_config_secrets replaces it with
// five asterisks in the text meant for the log.
TEST_F(LoadNodeConfig, ApiKeyIsExportedButRedactedForTheLog) {
    env.set("apiKey", "top-secret-key");
    auto config = load_node_config(paths);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->apiKey, "top-secret-key");
    EXPECT_EQ(get_env_config_value("apiKey"), "top-secret-key");
    const std::string logged = json_dump_pretty(redact_config_secrets(env_config_or_empty()));
    EXPECT_EQ(logged.find("top-secret-key"), std::string::npos);
    EXPECT_NE(logged.find("\"apiKey\": \"*****\""), std::string::npos);
}

}  // namespace
}  // namespace vornu
