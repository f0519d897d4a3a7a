/*
 * Tests the JSON writer and reader for NodeConfig. serialize_node_config emits keys in
 * NODE_CONFIG_KEYS order and leaves out empty ccextractorPath and ffprobePath.
 * node_config_from_value accepts either an object or a positional array and returns either the
 * record or the text of its first fault. full_config (every field set) and required_object (17
 * keys) are the starting points; each case changes one key and checks the record or the exact
 * error text. Round trips compare serialized output rather than single fields.
 */
#include "node/configs/node_config_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornu {
namespace {

// Every string field is non-empty, so the writer emits all 20 keys. The translator's extra Json is
// later merged into its written object.
NodeConfig full_config() {
    NodeConfig c;
    c.nodeID = "AbC1234";
    c.nodeName = "able-addax";
    c.serverURL = "http://10.0.0.5:8266";
    c.serverIP = "10.0.0.5";
    c.serverPort = "8266";
    c.handbrakePath = "/hb";
    c.ffmpegPath = "/ff";
    c.mkvpropeditPath = "/mkv";
    c.ccextractorPath = "/cc";
    c.ffprobePath = "/probe";
    c.pathTranslators = {{"/srv", "/node", Json::parse(R"({"x": 1})")}};
    c.nodeType = "mapped";
    c.unmappedNodeCache = "/cache";
    c.logLevel = "INFO";
    c.priority = 2.5;
    c.cronPluginUpdate = "0 * * * *";
    c.apiKey = "key";
    c.maxLogSizeMB = 10;
    c.pollInterval = 2000;
    c.startPaused = true;
    return c;
}

// The record-order checks depend on items() giving keys in the order they were stored.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The 17 required keys with valid values; tests change one at a time.
Json required_object() {
    // nodeID, ccextractorPath and ffprobePath read back as empty when absent. Removing them leaves
    // only keys whose absence the reader refuses.
    Json object = serialize_node_config(full_config());
    json_object_remove(object, "nodeID");
    json_object_remove(object, "ccextractorPath");
    json_object_remove(object, "ffprobePath");
    return object;
}

// In the full output ccextractorPath sits at index 8 and ffprobePath at 9. Clearing
// ccextractorPath gives 19 keys and moves ffprobePath to 8. Clearing ffprobePath as well gives 18
// keys and moves pathTranslators to 8.
TEST(NodeConfigWriter, WritesTheKeysInRecordOrderAndLeavesOutEmptyToolPaths) {
    NodeConfig c = full_config();
    const Json all = serialize_node_config(c);
    EXPECT_EQ(keys_of(all),
              std::vector<std::string>(NODE_CONFIG_KEYS.begin(), NODE_CONFIG_KEYS.end()));
    // A translator is written as one object: server and node first, then the members of its extra
    // Json.
    EXPECT_EQ(all["pathTranslators"].dump(), R"([{"server":"/srv","node":"/node","x":1}])");

    c.ccextractorPath.clear();
    const Json nineteen = serialize_node_config(c);
    EXPECT_EQ(nineteen.size(), 19u);
    EXPECT_EQ(keys_of(nineteen)[8], "ffprobePath");

    c.ffprobePath.clear();
    const Json eighteen = serialize_node_config(c);
    EXPECT_EQ(eighteen.size(), 18u);
    EXPECT_EQ(keys_of(eighteen)[8], "pathTranslators");
}

// In pretty output a whole priority keeps its decimal point (-1.0), while integer fields have
// none. NaN and infinity are written as null, which the reader refuses as an f64, so a non-finite
// priority cannot round-trip.
TEST(NodeConfigWriter, NumberForms) {
    NodeConfig c = full_config();
    c.priority = -1.0;
    c.pathTranslators.clear();
    const std::string text = json_dump_pretty(serialize_node_config(c));
    EXPECT_NE(text.find("\"priority\": -1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"maxLogSizeMB\": 10,"), std::string::npos);
    EXPECT_NE(text.find("\"pollInterval\": 2000,"), std::string::npos);
    EXPECT_NE(text.find("\"pathTranslators\": [],"), std::string::npos);

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        c.priority = bad;
        const Json written = serialize_node_config(c);
        EXPECT_TRUE(written["priority"].is_null());
        auto read = node_config_from_value(written);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "invalid type: null, expected f64");
    }
}

TEST(NodeConfigReader, ReadsBackWhatWasWritten) {
    const NodeConfig c = full_config();
    auto read = node_config_from_value(serialize_node_config(c));
    ASSERT_TRUE(read) << read.error();
    // Comparing the two serialized forms catches any field the reader dropped or changed.
    EXPECT_EQ(serialize_node_config(*read), serialize_node_config(c));

    auto required = node_config_from_value(required_object());
    ASSERT_TRUE(required) << required.error();
    EXPECT_EQ(required->nodeID, "");
    EXPECT_EQ(required->ccextractorPath, "");
    EXPECT_EQ(required->ffprobePath, "");
}

// priority accepts integer JSON and converts it to double (5 gives 5.0). pollInterval keeps the
// full u64 range up to 18446744073709551615. maxLogSizeMB accepts 0.
TEST(NodeConfigReader, ConvertsNumbersByTheirField) {
    struct Case {
        const char* key;
        Json value;
        double priority;
        uint64_t number;
    } cases[] = {
        {"priority", Json::parse("5"), 5.0, 0},
        {"priority", Json::parse("-3"), -3.0, 0},
        {"priority", Json::parse("2.5"), 2.5, 0},
        {"pollInterval", Json::parse("2000"), 0, 2000},
        {"pollInterval", Json::parse("18446744073709551615"), 0, 18446744073709551615ull},
        {"maxLogSizeMB", Json::parse("0"), 0, 0},
    };
    for (const auto& c : cases) {
        Json object = required_object();
        object[c.key] = c.value;
        auto read = node_config_from_value(object);
        ASSERT_TRUE(read) << c.key << " " << read.error();
        if (std::string(c.key) == "priority") {
            EXPECT_EQ(read->priority, c.priority);
        } else {
            // The key picks the field to compare: pollInterval or maxLogSizeMB.
            EXPECT_EQ(
                std::string(c.key) == "pollInterval" ? read->pollInterval : read->maxLogSizeMB,
                c.number);
        }
    }
}

// Each case breaks one key of an otherwise valid object. Exponent form is refused for u64 fields
// even when the value is whole: 2e3 is reported as floating point `2000.0`. A negative integer is
// an "invalid value", not an "invalid type". A translator element without node reports the missing
// field by its own name.
TEST(NodeConfigReader, FirstFaultGivesTheReaderText) {
    struct Case {
        const char* key;
        const char* value;  // JSON text; nullptr removes the key
        const char* error;
    } cases[] = {
        {"pollInterval", "2000.5", "invalid type: floating point `2000.5`, expected u64"},
        {"pollInterval", "2e3", "invalid type: floating point `2000.0`, expected u64"},
        {"pollInterval", "-1", "invalid value: integer `-1`, expected u64"},
        {"pollInterval", "\"2000\"", "invalid type: string \"2000\", expected u64"},
        {"maxLogSizeMB", "1.5", "invalid type: floating point `1.5`, expected u64"},
        {"maxLogSizeMB", "-10", "invalid value: integer `-10`, expected u64"},
        {"maxLogSizeMB", "\"abc\"", "invalid type: string \"abc\", expected u64"},
        {"priority", "\"high\"", "invalid type: string \"high\", expected f64"},
        {"priority", "null", "invalid type: null, expected f64"},
        {"startPaused", "\"false\"", "invalid type: string \"false\", expected a boolean"},
        {"startPaused", "0", "invalid type: integer `0`, expected a boolean"},
        {"serverPort", "8266", "invalid type: integer `8266`, expected a string"},
        {"nodeID", "null", "invalid type: null, expected a string"},
        {"ffprobePath", "false", "invalid type: boolean `false`, expected a string"},
        {"pathTranslators", "null", "invalid type: null, expected a sequence"},
        {"pathTranslators", "{}", "invalid type: map, expected a sequence"},
        {"pathTranslators", "\"[]\"", "invalid type: string \"[]\", expected a sequence"},
        {"pathTranslators", "[{\"server\": \"/a\"}]", "missing field `node`"},
        {"nodeName", nullptr, "missing field `nodeName`"},
        {"startPaused", nullptr, "missing field `startPaused`"},
        {"apiKey", nullptr, "missing field `apiKey`"},
    };
    for (const auto& c : cases) {
        Json object = required_object();
        if (c.value) {
            object[c.key] = Json::parse(c.value);
        } else {
            json_object_remove(object, c.key);
        }
        auto read = node_config_from_value(object);
        ASSERT_FALSE(read) << c.key;
        EXPECT_EQ(read.error(), c.error) << c.key;
    }
}

// A bad value among the given keys is reported before any missing key: {"apiKey": null} names the
// null, not the absent nodeName. Unknown keys are ignored. Keys match case-sensitively, so
// NodeName does not stand in for nodeName.
TEST(NodeConfigReader, ValuesAreCheckedBeforeAbsentKeysAndKeysMatchExactly) {
    const std::pair<Json, const char*> cases[] = {
        {Json::object(), "missing field `nodeName`"},
        {Json::parse(R"({"apiKey": null})"), "invalid type: null, expected a string"},
        {Json::parse(R"({"pollInterval": "1", "priority": "2"})"),
         "invalid type: string \"1\", expected u64"},
        {Json::parse(R"({"processPid": [], "platform_arch_isdocker": 1})"),
         "missing field `nodeName`"},
    };
    for (const auto& [object, error] : cases) {
        auto read = node_config_from_value(object);
        ASSERT_FALSE(read) << object.dump();
        EXPECT_EQ(read.error(), error) << object.dump();
    }

    Json object = required_object();
    object["processPid"] = Json::array();
    object["NodeName"] = 5;
    EXPECT_TRUE(node_config_from_value(object));
    json_object_remove(object, "nodeName");
    auto read = node_config_from_value(object);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "missing field `nodeName`");
}

// The array form takes the values in the writer's key order. The length in a short-array error is
// pinned exactly and differs from the size: 0 elements report 1, and 8 report 10.
TEST(NodeConfigReader, ArrayFormTakesFieldsByPosition) {
    Json twenty = Json::array();
    const Json object = serialize_node_config(full_config());
    for (const auto& item : object.items())
        twenty.push_back(item.value());
    // Twenty values, because full_config fills both optional tool paths.
    ASSERT_EQ(twenty.size(), 20u);
    auto read = node_config_from_value(twenty);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(serialize_node_config(*read), serialize_node_config(full_config()));

    Json eight(twenty.begin(), twenty.begin() + 8);
    Json twentyOne = twenty;
    // One element too many gives the "fewer elements" text rather than a count.
    twentyOne.push_back(1);
    Json badElement = twenty;
    // Index 18 holds a u64 field, so a string there is refused with the u64 text.
    badElement[18] = "2000";
    const std::pair<Json, const char*> cases[] = {
        {Json::array(), "invalid length 1, expected struct NodeConfig with 20 elements"},
        {eight, "invalid length 10, expected struct NodeConfig with 20 elements"},
        {twentyOne, "invalid length 21, expected fewer elements in array"},
        {badElement, "invalid type: string \"2000\", expected u64"},
    };
    for (const auto& [array, error] : cases) {
        auto failed = node_config_from_value(array);
        ASSERT_FALSE(failed) << array.size();
        EXPECT_EQ(failed.error(), error) << array.size();
    }
}

// Strings, numbers, booleans and null are refused, and the error names struct NodeConfig.
TEST(NodeConfigReader, OtherValuesAreRefused) {
    const std::pair<Json, const char*> cases[] = {
        {Json("x"), "invalid type: string \"x\", expected struct NodeConfig"},
        {Json(7), "invalid type: integer `7`, expected struct NodeConfig"},
        {Json(true), "invalid type: boolean `true`, expected struct NodeConfig"},
        {Json(nullptr), "invalid type: null, expected struct NodeConfig"},
    };
    for (const auto& [value, error] : cases) {
        auto read = node_config_from_value(value);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), error);
    }
}

}  // namespace
}  // namespace vornu
