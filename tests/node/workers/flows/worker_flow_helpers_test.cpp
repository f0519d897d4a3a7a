/*
 * Tests the flow helpers that read and update a flow plugin handler, the JSON that holds
 * per-plugin states with their runs and the edges between plugins. They cover finding the plugin
 * that ran last and the one its output leads to, appending run records so that a new run is always
 * the newest, and recording a failure either on an error edge or by entering the flow's error
 * branch. Further tests check the input file and skip-check rules, requeue and review results, the
 * cache-file record, JavaScript-style value texts and saving the handler through one server
 * update. Small builders make states, runs and edges so each case states only what differs.
 */
#include "node/workers/flows/worker_flow_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json_access.h"
#include "node/configs/config_handler.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A run with a success time, output number 1 unless given, and variables.
Json run_at(const Json& time, const Json& output = 1, const Json& variables = Json::object()) {
    return {{"successTime", time}, {"outputNumber", output}, {"variables", variables}};
}

// A plugin state with the fixed plugin name "p", in flow F1 and an initial flow unless told
// otherwise.
Json state(const std::string& id, const std::string& pType = "", std::vector<Json> runs = {},
           const std::string& flowId = "F1", bool init = true) {
    return {{"id", id},     {"pluginName", "p"}, {"pType", pType},
            {"runs", runs}, {"flowId", flowId},  {"isInitFlow", init}};
}

Json edge(const std::string& source, const std::string& handle, const std::string& target) {
    return {{"source", source}, {"sourceHandle", handle}, {"target", target}};
}

// Returns "none" when no plugin was found, so expectations compare plain strings.
std::string id_of(const std::optional<Json>& plugin) {
    return plugin ? json_get_string(*plugin, "id") : "none";
}

TEST(FlowPosition, LastRunAndCurrentPlugin) {
    struct Case {
        const char* name;
        Json states;
        std::string current;
    };
    // With no counted run, the current plugin is the last start plugin of an initial flow;
    // otherwise it is the plugin with the largest success time, a tie going to the plugin earlier
    // in the array; a time of -1 or a string is no run, and a float time compares by value, so 3.5
    // beats 3.
    const std::vector<Case> cases = {
        {"nothing ran: the initial start", Json::array({state("a"), state("s", "start")}), "s"},
        {"two start plugins: the later", Json::array({state("s1", "start"), state("s2", "start")}),
         "s2"},
        {"a start of a reached flow is not initial",
         Json::array({state("s", "start", {}, "F2", false)}), "none"},
        {"newest run wins", Json::array({state("a", "", {run_at(5)}), state("b", "", {run_at(9)})}),
         "b"},
        {"a tie goes to the earlier plugin",
         Json::array({state("a", "", {run_at(9)}), state("b", "", {run_at(9)})}), "a"},
        {"-1 and a text are no runs",
         Json::array({state("s", "start"), state("a", "", {run_at(-1), run_at("123")})}), "s"},
        {"a float time counts",
         Json::array({state("a", "", {run_at(3)}), state("b", "", {run_at(3.5)})}), "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_of(last_successful_flow_plugin_state(c.states)), c.current);
    }
    // Two runs at time 7: the one earlier in the runs array wins, so "first", and the run at 2
    // loses.
    const Json two = state("a", "", {run_at(7, "first"), run_at(7, "second"), run_at(2)});
    EXPECT_EQ((*latest_flow_run(two))["outputNumber"], "first");
    // A plugin whose only run has time -1 has no latest run.
    EXPECT_EQ(latest_flow_run(state("a", "", {run_at(-1)})), std::nullopt);
}

TEST(FlowPosition, NextPluginFollowsTheOutputOfTheLastRun) {
    const Json states = Json::array(
        {state("s", "start"), state("two"), state("half"), state("undef"), state("one")});
    // Output numbers match edge handles as text: 2, "2" and 2.0 all give "2", 2.5 gives "2.5", a
    // missing number gives "undefined". The first "2" edge points to "gone", which has no state,
    // so the search goes on to "two".
    const Json edges = Json::array({edge("c", "2", "gone"), edge("c", "2", "two"),
                                    edge("c", "2.5", "half"), edge("c", "undefined", "undef"),
                                    edge("c", "1", "one"), edge("other", "1", "s")});
    struct Case {
        const char* name;
        Json run;
        std::string next;
    };
    // A run without any outputNumber key, unlike the null case below.
    Json missing = run_at(5);
    missing.erase("outputNumber");
    const std::vector<Case> cases = {
        {"text 2, past a dangling target", run_at(5, "2"), "two"},
        {"number 2", run_at(5, 2), "two"},
        {"2.0", run_at(5, 2.0), "two"},
        {"2.5", run_at(5, 2.5), "half"},
        {"missing", missing, "undef"},
        {"null matches no edge", run_at(5, nullptr), "none"},
        {"err1 without an edge", run_at(5, "err1"), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_of(find_next_flow_plugin_state(state("c", "", {c.run}), states, edges)),
                  c.next);
    }
    // Before c has run at all, the result is the start plugin s.
    EXPECT_EQ(id_of(find_next_flow_plugin_state(state("c"), states, edges)), "s")
        << "nothing ran yet";
}

TEST(FlowPosition, AppendedRunIsTheNewestWhateverTheClock) {
    Json handler = {{"flowPluginStates",
                     Json::array({state("a", "start", {run_at(1000)}), state("b"), state("c")})},
                    {"flowEdges", Json::array()}};
    // Turns milliseconds since the epoch into a clock time, so each record gets a chosen clock.
    const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    // The clock stands still, then steps back.
    EXPECT_TRUE(append_flow_run(
        handler, "b", build_flow_run_record_at(at(1000), "i", "o", 1, Json::object(), "a")));
    // b's record is built at 1000, the same time as a's run, yet b counts as the newer plugin.
    EXPECT_EQ(id_of(last_successful_flow_plugin_state(handler["flowPluginStates"])), "b");
    EXPECT_TRUE(append_flow_run(
        handler, "c", build_flow_run_record_at(at(400), "i", "o", 1, Json::object(), "b")));
    EXPECT_EQ(id_of(last_successful_flow_plugin_state(handler["flowPluginStates"])), "c");
    // c's record came from a clock at 400, behind every stored run, but is stored at 1002, after
    // b's.
    EXPECT_EQ(handler["flowPluginStates"][2]["runs"][0]["successTime"], 1002);
    // A clock ahead keeps its own time.
    EXPECT_TRUE(append_flow_run(
        handler, "a", build_flow_run_record_at(at(5000), "i", "o", 1, Json::object(), "c")));
    // A clock ahead of every stored run is kept unchanged, here 5000.
    EXPECT_EQ(handler["flowPluginStates"][0]["runs"][1]["successTime"], 5000);

    // An id with no matching state records nothing and returns false.
    EXPECT_FALSE(append_flow_run(handler, "nobody", run_at(1)));
    // A runs field that is not an array becomes a one-run array; the entry that is a bare number
    // is not a state and is passed over.
    Json odd = {{"flowPluginStates", Json::array({{{"id", "x"}, {"runs", "text"}}, 3})}};
    EXPECT_TRUE(append_flow_run(odd, "x", run_at(1)));
    EXPECT_EQ(odd["flowPluginStates"][0]["runs"], Json::array({run_at(1)}));
    EXPECT_FALSE(append_flow_run(odd, "", run_at(1))) << "the number entry has no id";
    Json none = Json::object();
    // A handler without flowPluginStates has nowhere to append.
    EXPECT_FALSE(append_flow_run(none, "x", run_at(1)));

    // Fields come out in a fixed order, startTime is 0 and the output number may be a string.
    const Json record = build_flow_run_record_at(at(42), "in", "out", "err1", {{"v", 1}}, "p");
    EXPECT_EQ(
        json_dump_compact(record),
        R"({"successTime":42,"startTime":0,"inputFile":"in","outputFile":"out","outputNumber":"err1","variables":{"v":1},"previousPluginId":"p"})");
}

TEST(FlowErrorRouting, ErrorEdgeThenErrorBranchOnce) {
    const auto at = system_clock::time_point(milliseconds(10));
    // Builds x and the error branch e in F1, a second branch e2 in F2, and prev with a run whose
    // variables must be carried over.
    auto handler_with = [](const Json& edges) {
        return Json{{"flowPluginStates",
                     Json::array({state("x", "", {}, "F1"), state("e", "onFlowError", {}, "F1"),
                                  state("e2", "onFlowError", {}, "F2"),
                                  state("prev", "", {run_at(5, 1, {{"kept", 1}})}, "F1")})},
                    {"flowEdges", edges}};
    };
    const Json failed = state("x", "", {}, "F1");
    const Json previous = state("prev", "", {run_at(5, 1, {{"kept", 1}})}, "F1");

    // The error edge wins over the branch, and whatever flowFailed says.
    Json handler = handler_with(Json::array({edge("x", "err1", "h")}));
    // With an err1 edge out of x, the run is recorded on x itself with output err1, the given
    // input file and prev as the previous plugin, and e gets no run.
    EXPECT_TRUE(record_flow_error_run_at(at, handler, failed, previous, "/w/f.mkv",
                                         Json{{"flowFailed", true}}));
    const Json& run = handler["flowPluginStates"][0]["runs"][0];
    EXPECT_EQ(run["outputNumber"], "err1");
    EXPECT_EQ(run["inputFile"], "/w/f.mkv");
    EXPECT_EQ(run["previousPluginId"], "prev");
    EXPECT_EQ(handler["flowPluginStates"][1]["runs"], Json::array());

    // No edge: the branch of the failed plugin's own flow, variables from the previous run.
    handler = handler_with(Json::array());
    // Without an edge, e, the branch in x's own flow F1, gets a run with output 1 and prev's
    // variables plus flowFailed true, while e2 in F2 is untouched.
    EXPECT_TRUE(record_flow_error_run_at(at, handler, failed, previous, "/w/f.mkv", std::nullopt));
    const Json& entered = handler["flowPluginStates"][1]["runs"][0];
    EXPECT_EQ(entered["outputNumber"], 1);
    EXPECT_EQ(entered["variables"], (Json{{"kept", 1}, {"flowFailed", true}}));
    EXPECT_EQ(handler["flowPluginStates"][2]["runs"], Json::array()) << "another flow's branch";

    // Entered once: a second error without an edge records nothing.
    const Json before = handler;
    EXPECT_FALSE(
        record_flow_error_run_at(at, handler, failed, previous, "/w/f.mkv", entered["variables"]));
    EXPECT_EQ(handler, before);

    // A flow without a branch.
    Json lone = {{"flowPluginStates", Json::array({state("x", "", {}, "F3")})}};
    EXPECT_FALSE(
        record_flow_error_run_at(at, lone, state("x", "", {}, "F3"), previous, "f", std::nullopt));

    // A value that is not an object becomes an object holding only flowFailed true; an existing
    // false is overwritten in its own place, ahead of a.
    EXPECT_EQ(set_flow_failed_variable("text"), (Json{{"flowFailed", true}}));
    EXPECT_EQ(json_dump_compact(set_flow_failed_variable({{"flowFailed", false}, {"a", 1}})),
              R"({"flowFailed":true,"a":1})");
}

TEST(FlowFileChecks, InputFileAndSkipRules) {
    const Json library = {{"_id", "/lib/a.mkv"}, {"file", "/lib/file.mkv"}};
    const Json start = state("s", "start");
    const Json plain = state("n");
    // A start plugin reads the library item's _id, whatever the last run says.
    EXPECT_EQ(flow_plugin_input_file(start, run_at(1, 1), library), "/lib/a.mkv");
    Json last = run_at(1);
    // A non-blank output file is returned with its leading space kept; a blank one falls back to
    // _id, and with no last run and no _id the item's file is used.
    last["outputFile"] = " /w/out.mkv";
    EXPECT_EQ(flow_plugin_input_file(plain, last, library), " /w/out.mkv");
    last["outputFile"] = "  ";
    EXPECT_EQ(flow_plugin_input_file(plain, last, library), "/lib/a.mkv");
    EXPECT_EQ(flow_plugin_input_file(plain, std::nullopt, {{"file", "/lib/file.mkv"}}),
              "/lib/file.mkv");

    NodeConfig unmapped;
    unmapped.nodeType = "unmapped";
    NodeConfig mapped;
    Json tags = state("t");
    tags["pluginName"] = "tagsAdd";
    Json skipper = state("k");
    skipper["skipAutoDownload"] = true;
    // Wraps variables in a last run, where the variable-based skip rules look for them.
    const auto vars = [](const Json& v) { return std::optional<Json>(run_at(1, 1, v)); };
    struct Case {
        const char* name;
        const NodeConfig& config;
        Json next;
        Json previous;
        std::optional<Json> last;
        std::optional<std::string> reason;
    };
    const std::string beginning = "unmapped node, flow beginning, no need to download file";
    const std::string after_start =
        "unmapped node, tags plugin after start plugin, no need to download file";
    const std::string flag =
        "Plugin has skipAutoDownload set, skipping file access/download checks";
    const std::string variable =
        "skipAutoDownload variable set to true, skipping file access/download checks";
    // Unmapped start, tagsAdd right after a start on an unmapped node, the plugin's own flag,
    // manualFileControl "TRUE" and user.skipAutoDownload true each skip; "yes" and the number 1 do
    // not, nor does a mapped start.
    const std::vector<Case> cases = {
        {"unmapped start", unmapped, start, plain, std::nullopt, beginning},
        {"mapped start", mapped, start, plain, std::nullopt, std::nullopt},
        {"unmapped tags after start", unmapped, tags, start, std::nullopt, after_start},
        {"tags after another plugin", unmapped, tags, plain, std::nullopt, std::nullopt},
        {"plugin flag", mapped, skipper, plain, std::nullopt, flag},
        {"manualFileControl TRUE", mapped, plain, plain, vars({{"manualFileControl", "TRUE"}}),
         variable},
        {"manualFileControl yes", mapped, plain, plain, vars({{"manualFileControl", "yes"}}),
         std::nullopt},
        {"user skipAutoDownload", mapped, plain, plain,
         vars({{"user", {{"skipAutoDownload", true}}}}), variable},
        {"user skipAutoDownload 1", mapped, plain, plain,
         vars({{"user", {{"skipAutoDownload", 1}}}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(skip_file_checks_reason(c.config, c.next, c.previous, c.last), c.reason);
    }
}

TEST(FlowOutcomes, RequeueOrReviewAndNewestCacheFile) {
    // Puts the queue tags where the check reads them, in result.variables.queueTags.
    const auto reply = [](const Json& tags) {
        return Json{{"result", {{"variables", {{"queueTags", tags}}}}}};
    };
    struct Case {
        std::string pluginName;
        Json reply;
        bool expected;
    };
    // requireReview counts with any reply; tagsQueue counts here only when queueTags is an array,
    // even an empty one, not for an empty string, zero or no tags; other names never count.
    const std::vector<Case> cases = {
        {"requireReview", Json::object(), true},
        {"tagsQueue", reply(Json::array()), true},
        {"tagsQueue", reply(""), false},
        {"tagsQueue", reply(0), false},
        {"tagsQueue", Json::object(), false},
        {"other", reply("x"), false},
        {"tag", reply("x"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pluginName + " " + json_dump_compact(c.reply));
        EXPECT_EQ(is_requeue_or_review_result({{"pluginName", c.pluginName}}, c.reply), c.expected);
    }

    test::TempDir dir;
    // 3 * 1048576 / 2 bytes is 1.5 MiB, which the record reports as file_size 1.5.
    const auto file = dir.write_file("out.mkv", std::string(3 * 1048576 / 2, 'x'));
    const Json source = {{"DB", "lib"}, {"footprintId", "fp"}};
    EXPECT_EQ(
        json_dump_compact(build_last_completed_cache_file(source, "/c/out.mkv", file.string())),
        R"({"_id":"/c/out.mkv","file":"/c/out.mkv","DB":"lib","footprintId":"fp","file_size":1.5})");
    // A file that cannot be read gives a float size of 0, and a source without DB gives an empty
    // DB.
    const Json missing = build_last_completed_cache_file(Json::object(), "/c/x", "/nowhere/x");
    EXPECT_TRUE(missing["file_size"].is_number_float());
    EXPECT_EQ(missing["file_size"], 0.0);
    EXPECT_EQ(missing["DB"], "");
}

TEST(FlowValueTexts, JavaScriptTextsOfValues) {
    struct Case {
        Json value;
        std::string text;
    };
    // Numbers print without exponent, so 1e-7 gives "0.0000001" and 2.0 gives "2"; 1e20, -1e20 and
    // the largest unsigned value clamp to the 64-bit signed limits; strings print unquoted; arrays
    // join their items with commas, nested arrays flattened, null as nothing and objects as
    // "[object Object]".
    const std::vector<Case> cases = {
        {nullptr, "null"},
        {true, "true"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {-2.5, "-2.5"},
        {2.0, "2"},
        {1e20, "9223372036854775807"},
        {-1e20, "-9223372036854775808"},
        {18446744073709551615ull, "9223372036854775807"},
        {-3, "-3"},
        {"2", "2"},
        {Json::array({Json::array({1, 2}), Json::object(), nullptr, true}),
         "1,2,[object Object],,true"},
        {Json{{"a", 1}}, "[object Object]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json_dump_compact(c.value));
        EXPECT_EQ(value_to_js_string(c.value), c.text);
    }
    // Only non-negative integers are kept: -1, the float 1.0 and the string "3" are dropped, while
    // 0 stays.
    EXPECT_EQ(collect_json_unsigned_ints(Json::array({0, 2, -1, 1.0, "3", 7})),
              (std::vector<uint64_t>{0, 2, 7}));
    // A value that is not an array gives no numbers.
    EXPECT_TRUE(collect_json_unsigned_ints("x").empty());
}

TEST(FlowHandlerSave, SendsOneUpdateOfTheHandler) {
    test::FakeServerSession server;
    NodeConfig config;
    const ServerConnection connection = *parse_server_url(server.base_url(), "key");
    const Json handler = {{"flowPluginStates", Json::array({state("a")})},
                          {"flowEdges", Json::array()}};
    ASSERT_TRUE(save_flow_plugin_handler(connection, config, "/m/a.mkv", handler).ok());
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is one cruddb update of StagedJSONDB whose document id is the media path and whose
    // object replaces flowPluginHandler.
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>()),
              (Json{{"data",
                     {{"collection", "StagedJSONDB"},
                      {"mode", "update"},
                      {"docID", "/m/a.mkv"},
                      {"obj", {{"flowPluginHandler", handler}}}}}}));
    // The fake server's store shows the handler saved under that id.
    EXPECT_EQ(server.store()["StagedJSONDB"]["/m/a.mkv"]["flowPluginHandler"], handler);
}

// The server's answer is dropped whatever fields it has; only a request the
// retry loop gave up on is a failure, with the loop's own text.
TEST(FlowHandlerSave, AReplyWithAnErrorFieldIsNoFailedRequest) {
    test::FakeServerSession server;
    NodeConfig config;
    ServerConnection connection = *parse_server_url(server.base_url(), "key");
    const Json handler = {{"flowPluginStates", Json::array()}, {"flowEdges", Json::array()}};
    // A reply carrying an error field still counts as a finished request.
    server.set_reply("POST", "/api/v2/cruddb", {{"body", {{"error", "no such item"}}}});
    EXPECT_TRUE(save_flow_plugin_handler(connection, config, "/m/a.mkv", handler).ok());

    server.set_reply("POST", "/api/v2/cruddb", {{"status", 500}, {"body", "down"}});
    // With the caller ended, the retry loop stops after the 500 instead of trying again.
    connection.stop_retrying = [] { return true; };
    const Status failed = save_flow_plugin_handler(connection, config, "/m/a.mkv", handler);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Request to /api/v2/cruddb abandoned: its caller has ended");
}

}  // namespace
}  // namespace vornu
