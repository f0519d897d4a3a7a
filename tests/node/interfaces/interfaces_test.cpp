/*
 * Tests the Json readers and writers for the transcode-setting result, its plugin details and
 * custom block, the custom args alternatives, and the stdio RPC request. Readers return either the
 * value or the text of the first fault. Writers emit a fixed key order, whatever order the source
 * had. Most cases pin the exact dump or error text, so any change to order or wording shows up
 * here.
 */
#include "node/interfaces/interfaces.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// Every member has a default, so an empty object reads: container becomes ".mp4" and custom args
// an empty array. cliToUse is left out while unset.
TEST(TranscodeSettingResult, EmptyObjectReadsAsTheDefaultRecord) {
    auto read = deserialize_transcode_setting_result(Json::object());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(
        serialize_transcode_setting_result(*read).dump(),
        R"({"processFile":false,"preset":"","container":".mp4","transcodeSettingsLog":"",)"
        R"("error":false,"reason":"","lastPluginDetails":{},)"
        R"("custom":{"args":[],"cliPath":"","outputPath":""},"handbrakeMode":false,"ffmpegMode":false})");
}

// cliToUse is written between container and transcodeSettingsLog only when set. rawPluginResult is
// never written. lastPluginDetails writes only the members that are set, and string args stay a
// string.
TEST(TranscodeSettingResult, WriterOrderWithCliToUseOnlyWhenSet) {
    ItranscodeSettingResult result;
    result.processFile = true;
    result.cliToUse = "ffmpeg";
    result.lastPluginDetails.id = "plugin";
    result.custom.args = std::string("-i x");
    result.rawPluginResult = Json::parse(R"({"anything": 1})");
    EXPECT_EQ(
        serialize_transcode_setting_result(result).dump(),
        R"({"processFile":true,"preset":"","container":".mp4","cliToUse":"ffmpeg",)"
        R"("transcodeSettingsLog":"","error":false,"reason":"","lastPluginDetails":{"id":"plugin"},)"
        R"("custom":{"args":"-i x","cliPath":"","outputPath":""},"handbrakeMode":false,"ffmpegMode":false})");
}

// Unknown keys are dropped at every level, including inside lastPluginDetails and custom.
// rawPluginResult stays empty after reading.
TEST(TranscodeSettingResult, ReadsEveryMemberAndDropsUnknownKeys) {
    const Json source = Json::parse(R"({
        "ffmpegMode": true, "processFile": true, "preset": "-c copy", "container": ".mkv",
        "cliToUse": "handbrake", "transcodeSettingsLog": "log", "error": true, "reason": "why",
        "lastPluginDetails": {"source": "community", "id": "p1", "number": "3", "other": 1},
        "custom": {"args": ["-a", "b"], "cliPath": "/bin/tool", "outputPath": "/out", "x": 2},
        "handbrakeMode": false, "unknown": {"deep": true}})");
    auto read = deserialize_transcode_setting_result(source);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->rawPluginResult);
    EXPECT_EQ(serialize_transcode_setting_result(*read).dump(),
              R"({"processFile":true,"preset":"-c copy","container":".mkv","cliToUse":"handbrake",)"
              R"("transcodeSettingsLog":"log","error":true,"reason":"why",)"
              R"("lastPluginDetails":{"source":"community","id":"p1","number":"3"},)"
              R"("custom":{"args":["-a","b"],"cliPath":"/bin/tool","outputPath":"/out"},)"
              R"("handbrakeMode":false,"ffmpegMode":true})");
}

// With both reason and preset bad, reason's fault is named even though preset comes first in the
// writer's order. Inside custom a bad outputPath is reported before the missing args. Missing
// custom fields are reported in the order args, cliPath, outputPath. A short custom array names
// struct ItranscodeSettingCustom with 3 elements; a long one names "3 elements in sequence".
TEST(TranscodeSettingResult, FirstFaultGivesTheReaderText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "invalid type: sequence, expected struct ItranscodeSettingResult"},
        {R"("x")", "invalid type: string \"x\", expected struct ItranscodeSettingResult"},
        {R"({"processFile": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"container": null})", "invalid type: null, expected a string"},
        // The mode flags are checked first, wherever they stand.
        {R"({"preset": 5, "ffmpegMode": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"preset": 5, "handbrakeMode": "no"})",
         "invalid type: string \"no\", expected a boolean"},
        {R"({"reason": 1, "preset": 5})", "invalid type: integer `1`, expected a string"},
        {R"({"lastPluginDetails": {"number": 3}})", "invalid type: integer `3`, expected a string"},
        {R"({"lastPluginDetails": null})",
         "invalid type: null, expected struct IlastPluginDetails"},
        {R"({"lastPluginDetails": "p"})",
         "invalid type: string \"p\", expected struct IlastPluginDetails"},
        {R"({"lastPluginDetails": ["a", "b", "c", "d"]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"lastPluginDetails": [1, "b", "c", "d"]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"custom": {"cliPath": "c", "outputPath": "o"}})", "missing field `args`"},
        {R"({"custom": {"args": []}})", "missing field `cliPath`"},
        {R"({"custom": {"args": [], "cliPath": "c"}})", "missing field `outputPath`"},
        {R"({"custom": {"outputPath": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"custom": null})", "invalid type: null, expected struct ItranscodeSettingCustom"},
        {R"({"custom": ["a", "c"]})",
         "invalid length 2, expected struct ItranscodeSettingCustom with 3 elements"},
        {R"({"custom": []})",
         "invalid length 0, expected struct ItranscodeSettingCustom with 3 elements"},
        {R"({"custom": ["a", 5]})", "invalid type: integer `5`, expected a string"},
        {R"({"custom": ["a", "c", "o", "x"]})",
         "invalid length 4, expected 3 elements in sequence"},
    };
    for (const auto& [text, error] : cases) {
        auto read = deserialize_transcode_setting_result(Json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

// A null member counts as absent. The array form fills source, id and number by position, and
// shorter arrays (even empty ones) are accepted.
TEST(LastPluginDetails, NullOrMissingMembersAreAbsent) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"source": null, "id": "p"})", R"({"id":"p"})"},
        {R"({})", R"({})"},
        {R"(["s"])", R"({"source":"s"})"},
        {R"([null, "i", "n"])", R"({"id":"i","number":"n"})"},
        {R"([])", R"({})"},
    };
    for (const auto& [text, written] : cases) {
        auto read = deserialize_last_plugin_details(Json::parse(text));
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(serialize_last_plugin_details(*read).dump(), written) << text;
    }
}

// Alternative 0 is a string and 1 is an array of strings, including an empty one. Anything else,
// such as an array holding a number, null, 2.0, an object or true, falls to alternative 2 and is
// kept as given. Writing each one back reproduces the input dump exactly, down to object key
// order.
TEST(TranscodeSettingCustomArgs, KeepsEachAlternativeAsItCame) {
    struct Case {
        const char* text;
        size_t alternative;
    } cases[] = {
        {R"("-i in -o out")", 0},   {R"(["-i", "in"])", 1}, {R"([])", 1},
        {R"(["-i", 5])", 2},        {R"(null)", 2},         {R"(2.0)", 2},
        {R"({"b": 1, "a": 2})", 2}, {R"(true)", 2},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.text);
        const auto args = deserialize_transcode_setting_custom_args(value);
        EXPECT_EQ(args.index(), c.alternative) << c.text;
        EXPECT_EQ(serialize_transcode_setting_custom_args(args).dump(), value.dump()) << c.text;
    }
    // The array form of custom takes args, cliPath and outputPath by position; a string args is
    // written back as a string.
    auto custom = deserialize_transcode_setting_custom(Json::parse(R"(["-x", "/bin/t", "/o"])"));
    ASSERT_TRUE(custom) << custom.error();
    EXPECT_EQ(serialize_transcode_setting_custom(*custom).dump(),
              R"({"args":"-x","cliPath":"/bin/t","outputPath":"/o"})");
}

// Either form gives the same request. A missing or null params reads as null, and any other params
// value is kept as given. The type value need not be "request", and extra keys are ignored.
TEST(StdioRpcRequestReader, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        const char* params;
    } cases[] = {
        {R"({"type": "request", "id": "1", "method": "m", "params": {"a": 1}})", R"({"a":1})"},
        {R"({"type": "request", "id": "1", "method": "m"})", "null"},
        {R"({"type": "request", "id": "1", "method": "m", "params": null})", "null"},
        {R"({"params": [1, 2], "method": "m", "id": "1", "type": "other", "x": {}})", "[1,2]"},
        {R"({"type": "request", "id": "1", "method": "m", "params": 5})", "5"},
        {R"(["request", "1", "m"])", "null"},
        {R"(["request", "1", "m", {"a": 1}])", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        auto read = stdio_rpc_request_from_value(Json::parse(c.text));
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(read->id, "1");
        EXPECT_EQ(read->method, "m");
        EXPECT_EQ(read->params.dump(), c.params) << c.text;
    }
}

// A bad value is reported before a missing key ({"type": "request", "method": 3} names the 3, not
// the absent id). Missing keys are reported in the order type, id, method, and "Type" does not
// match "type". The array form takes 3 or 4 elements: shorter ones name 4 elements, and a fifth
// gives the "fewer elements" text.
TEST(StdioRpcRequestReader, FirstFaultGivesTheReaderText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": "request", "id": 7, "method": "m"})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type": "request", "id": "1"})", "missing field `method`"},
        {R"({"type": "request"})", "missing field `id`"},
        {R"({})", "missing field `type`"},
        {R"({"type": "request", "method": 3})", "invalid type: integer `3`, expected a string"},
        {R"({"type": null, "id": "1", "method": "m"})", "invalid type: null, expected a string"},
        {R"({"Type": "request", "id": "1", "method": "m"})", "missing field `type`"},
        {R"(["request", "1"])",
         "invalid length 2, expected struct StdioRpcRequest with 4 elements"},
        {R"([])", "invalid length 0, expected struct StdioRpcRequest with 4 elements"},
        {R"(["request", 1, "m"])", "invalid type: integer `1`, expected a string"},
        {R"(["request", "1", "m", null, 5])", "invalid length 5, expected fewer elements in array"},
        {R"("request")", "invalid type: string \"request\", expected struct StdioRpcRequest"},
        {R"(null)", "invalid type: null, expected struct StdioRpcRequest"},
    };
    for (const auto& [text, error] : cases) {
        auto read = stdio_rpc_request_from_value(Json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

}  // namespace
}  // namespace vornu
