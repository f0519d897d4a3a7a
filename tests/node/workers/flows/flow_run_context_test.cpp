/*
 * Tests the helpers that prepare and report a flow plugin's run: the context object handed to a
 * plugin, the step line logged before each plugin, statistics counters posted to the server, and
 * small JSON-to-text helpers. Each test calls one function and compares its output exactly, so key
 * order, spacing and trailing blanks in strings all count. The statistics test drives a fake
 * server session. It queues one error reply, then reads back both the requests the code sent and
 * the counters that ended up in the fake store.
 */
#include "node/workers/flows/flow_run_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/configs/config_handler.h"
#include "tests/support/fake_server.h"

namespace vornu {
namespace {

// Collects an object's keys in iteration order. The expected key lists below are not alphabetical,
// so they match only if the Json type iterates in the order the keys were inserted.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

// Only four fields of the values are set and the rest keep their defaults. The checks cover the
// full key order and the platform fields, which come out as linux and x64 without any input naming
// them.
TEST(FlowRunContext, TwentyFourKeysInOrderWithCopiesAndTheLinuxPlatform) {
    FlowRunContextValues values;
    values.inputFileObj = {{"_id", "/m/a.mkv"}};
    values.config = {{"nodeName", "n"}};
    values.thisPlugin = {{"id", "F1::p1"}};
    values.workDir = "/cache/w";
    const Json context = build_flow_run_context(values);
    // The expected list has 24 entries. Any key that is added, dropped, renamed or moved makes
    // this comparison fail, so every spelling here must match the builder exactly.
    EXPECT_EQ(keys_of(context), (std::vector<std::string>{"inputFileObj",
                                                          "librarySettings",
                                                          "inputs",
                                                          "userVariables",
                                                          "workDir",
                                                          "platform",
                                                          "arch",
                                                          "handbrakePath",
                                                          "ffmpegPath",
                                                          "mkvpropeditPath",
                                                          "originalLibraryFile",
                                                          "nodeHardwareType",
                                                          "nodeTags",
                                                          "workerType",
                                                          "config",
                                                          "job",
                                                          "isAutomation",
                                                          "platform_arch_isdocker",
                                                          "variables",
                                                          "thisPlugin",
                                                          "lastSuccesfulPlugin",
                                                          "lastSuccessfulRun",
                                                          "logFullCliOutput",
                                                          "configVars"}));
    EXPECT_EQ(context["platform"], "linux");
    EXPECT_EQ(context["arch"], "x64");
    // rfind with position 0 returns 0 only when the string starts with the given text. Only the
    // "linux_x64_docker_" prefix is fixed, and whatever follows it is left unchecked.
    EXPECT_EQ(context["platform_arch_isdocker"].get<std::string>().rfind("linux_x64_docker_", 0),
              0u);
    // No hardware is given in the values, and the context still carries "-" rather than an empty
    // string or null.
    EXPECT_EQ(context["nodeHardwareType"], "-");
    EXPECT_EQ(context["lastSuccessfulRun"], Json::object());
    // The config is not copied to the top level of configVars; it is wrapped under a "config" key.
    EXPECT_EQ(context["configVars"], (Json{{"config", {{"nodeName", "n"}}}}));
    EXPECT_EQ(context["thisPlugin"], values.thisPlugin);
}

// The line has the layout "[Step W03] [C<n>] [<flowName>] <status> <sourceRepo> plugin: <version>:
// <pluginName>: <name> ". Missing fields print as empty text, so the separators stay. For example,
// {"pluginName":"p"} with 7 gives "[Step W03] [C7] [] Running  plugin: : p:  ".
TEST(FlowPluginStepLine, StatusAndPlaceholders) {
    const Json main = {{"sourceRepo", "Local"},
                       {"version", "1.0.0"},
                       {"pluginName", "checkSize"},
                       {"name", "Check size"},
                       {"flowName", "Main"}};
    EXPECT_EQ(flow_plugin_step_line(main, 2),
              "[Step W03] [C2] [Main] Running Local plugin: 1.0.0: checkSize: Check size ");
    struct Case {
        Json fpEnabled;
        bool has_key;
        std::string status;
    };
    // Only the boolean false disables a step. Null, the string "false", the number 0 and an absent
    // key all still give "Running".
    const std::vector<Case> cases = {{false, true, "[-warning-] Disabled"},
                                     {true, true, "Running"},
                                     {nullptr, true, "Running"},
                                     {"false", true, "Running"},
                                     {0, true, "Running"},
                                     {nullptr, false, "Running"}};
    for (const Case& c : cases) {
        Json state = {{"pluginName", "p"}};
        if (c.has_key) state["fpEnabled"] = c.fpEnabled;
        // The compact state text is attached to any failure, which shows which case in the loop
        // broke.
        SCOPED_TRACE(json_dump_compact(state));
        EXPECT_EQ(flow_plugin_step_line(state, 7),
                  "[Step W03] [C7] [] " + c.status + "  plugin: : p:  ");
    }
}

// Each add_flow_statistic call sends two incdec requests, first to the library's settings document
// and then to the global statistics document, so two calls make four requests. The first library
// update is refused. Its error goes only into the buffer, while the statistics half of that call
// still counts.
TEST(FlowStatistic, BothCountersInOrderAndAFailureOnlyInTheBuffer) {
    test::FakeServerSession server;
    NodeConfig config;
    const ServerConnection connection = *parse_server_url(server.base_url(), "key");
    // One error reply is queued for the first request whose data.collection is
    // LibrarySettingsJSONDB. Later requests to that collection fall through to the fake store.
    server.queue_replies_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                    "LibrarySettingsJSONDB",
                                    {Json{{"body", {{"error", "library locked"}}}}});
    // The buffer's earlier text is kept, and failure lines are appended after it.
    std::string buffer = "before\n";
    add_flow_statistic(connection, config, "L1", "sizeDiff", 2, buffer);
    add_flow_statistic(connection, config, "L1", "sizeDiff", 0.5, buffer);
    EXPECT_EQ(buffer,
              "before\nError updating stats LibrarySettingsJSONDB/L1/sizeDiff: library locked\n");
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The integer argument 2 is sent as 2.0 in the request body.
    EXPECT_EQ(
        requests[0]["body"],
        R"({"data":{"collection":"LibrarySettingsJSONDB","mode":"incdec","docID":"L1","obj":{"key":"sizeDiff","inc":2.0}}})");
    EXPECT_EQ(
        requests[1]["body"],
        R"({"data":{"collection":"StatisticsJSONDB","mode":"incdec","docID":"statistics","obj":{"key":"sizeDiff","inc":2.0}}})");
    const Json store = server.store();
    // 2 + 0.5 = 2.5 from both calls. The library counter holds only 0.5 because its first
    // increment was refused.
    EXPECT_EQ(store["StatisticsJSONDB"]["statistics"]["sizeDiff"], 2.5);
    EXPECT_EQ(store["LibrarySettingsJSONDB"]["L1"]["sizeDiff"], 0.5);
}

// json_truthy returns the value itself when it is truthy and an empty optional otherwise. Absent,
// null, false, 0, 0.0 and "" are falsy. -0.5, the string "false", an empty array and an empty
// object are truthy.
TEST(FlowTexts, TruthinessScanTypesAndInputs) {
    struct Truth {
        std::optional<Json> value;
        bool truthy;
    };
    const std::vector<Truth> truths = {
        {std::nullopt, false}, {Json(nullptr), false}, {Json(false), false},   {Json(true), true},
        {Json(0), false},      {Json(0.0), false},     {Json(-0.5), true},     {Json(""), false},
        {Json("false"), true}, {Json::array(), true},  {Json::object(), true},
    };
    for (const Truth& t : truths) {
        SCOPED_TRACE(t.value ? json_dump_compact(*t.value) : "absent");
        const auto got = json_truthy(t.value);
        EXPECT_EQ(got.has_value(), t.truthy);
        if (got) {
            EXPECT_EQ(*got, *t.value);
        }
    }

    // Only the three named flags are printed, in a fixed order with a two-space indent. The key
    // placed in extra does not appear in the text.
    IscanTypes types;
    types.closedCaptionScan = true;
    types.extra["other"] = true;
    EXPECT_EQ(scan_types_text(types),
              "{\n  \"exifToolScan\": false,\n  \"mediaInfoScan\": false,\n  "
              "\"closedCaptionScan\": true\n}");
    // Plugin inputs are pretty-printed with a two-space indent, and nested objects are indented
    // one more level.
    EXPECT_EQ(plugin_inputs_text(Json{{"a", 1}, {"b", {{"c", "x"}}}}),
              "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": \"x\"\n  }\n}");
    // Output is compact with no spaces. An empty object gives "{}" and null gives "null", not an
    // empty string.
    EXPECT_EQ(value_to_json_or_empty(Json::object()), "{}");
    EXPECT_EQ(value_to_json_or_empty(nullptr), "null");
    EXPECT_EQ(value_to_json_or_empty(Json{{"a", {1, 2}}}), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace vornu
