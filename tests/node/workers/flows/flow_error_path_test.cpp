// The error path of a failed flow plugin against the fake server's document
// store: which follow-up run is recorded (error edge, the flow's On Flow
// Error plugin, or none), the lines it writes, and the failed end of the
// item with or without its "tErr" verdict.
#include "node/workers/flows/flow_error_path.h"

#include <gtest/gtest.h>

#include "node/workers/flows/flow_run_context.h"
#include "tests/support/flow_rig.h"

namespace vornu {
namespace {

using test::flow_edge;
using test::flow_start_state;
using test::flow_state;

// Makes an On Flow Error plugin bound to a sub-flow by flowId. The expected results treat "f1" as
// the flow of the failing plugin and "f2" as another flow.
Json on_flow_error(const std::string& id, const std::string& flowId) {
    return flow_state(id, "onFlowError", {{"pType", "onFlowError"}, {"flowId", flowId}});
}

TEST(FlowErrorPath, AFailureFollowsTheErrorEdgeOrTheFlowsErrorBranchOrEndsTheItem) {
    Json start = flow_start_state();
    // Gives start a recorded run with variables {a: 1} and output 1. When the failure carries no
    // plugin variables, the recorded run takes these, so the second case expects a: 1 plus
    // flowFailed.
    start["runs"] =
        Json::array({{{"successTime", 10}, {"outputNumber", 1}, {"variables", {{"a", 1}}}}});
    const Json failing = flow_state("f", "failing");
    struct Case {
        const char* name;
        Json states;
        Json edges;
        // When present, flowPluginVariables replaces the previous variables instead of merging
        // with them. The first case expects {b: 2, flowFailed: true}, without a.
        std::optional<Json> details;
        std::string recordedOn;          // empty: the item ends
        Json run;                        // outputNumber and variables of the recorded run
        std::vector<std::string> lines;  // after "[-error-]" and the message
    };
    // In the second case the edge handle "ERR1" is in capitals and is not taken as an error edge.
    // The failure therefore falls through to the flow's On Flow Error plugins, and the last of
    // them for f1 (ofeB) wins over ofeA.
    const Case cases[] = {
        {"an error edge wins over the On Flow Error plugin",
         Json::array({start, failing, flow_state("e", "passThrough"), on_flow_error("ofe", "f1")}),
         Json::array({flow_edge("f", "1", "e"), flow_edge("f", "err1", "e")}),
         Json{{"flowPluginVariables", {{"b", 2}}}},
         "f",
         {{"outputNumber", "err1"}, {"variables", {{"b", 2}, {"flowFailed", true}}}},
         {"Flow has failed and plugin f failing has error edge, running next plugin"}},
        {"the last On Flow Error plugin of the failing plugin's flow",
         Json::array({start, failing, on_flow_error("ofeA", "f1"), on_flow_error("ofeB", "f1"),
                      on_flow_error("other", "f2")}),
         Json::array({flow_edge("f", "1", "ofeA"), flow_edge("f", "ERR1", "ofeA")}),
         std::nullopt,
         "ofeB",
         {{"outputNumber", 1}, {"variables", {{"a", 1}, {"flowFailed", true}}}},
         {"Flow has failed and flow variable flowFailed !== true, running On Flow Fail plugin",
          flow_plugin_step_line(on_flow_error("ofeB", "f1"), 4)}},
        {"a second failure inside the error branch",
         Json::array({start, failing, on_flow_error("ofe", "f1")}),
         Json::array({flow_edge("f", "1", "ofe")}),
         Json{{"flowPluginVariables", {{"flowFailed", true}}}},
         "",
         nullptr,
         {"Flow has failed"}},
        {"only another sub-flow has an On Flow Error plugin",
         Json::array({start, failing, on_flow_error("other", "f2")}),
         Json::array({flow_edge("f", "1", "other")}),
         std::nullopt,
         "",
         nullptr,
         {"Flow has failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FlowRig rig;
        rig.seed_flow(c.states, c.edges);
        // The handler holds the same states and edges that were seeded, so the saved handler can
        // be compared with it after a run is recorded.
        Json handler = {{"flowPluginStates", c.states}, {"flowEdges", c.edges}};
        const Json job = rig.item["job"];
        const Json library_file = rig.item["originalLibraryFile"];
        const Json cache_file = {{"_id", "/w/x.mkv"}, {"file", "/w/x.mkv"}};
        // The call appends to the log it is given: the earlier text stays in front of "[-error-]"
        // and the message.
        std::string log = "earlier\n";
        const auto outcome = handle_flow_plugin_error(rig.context,
                                                      {.libraryFile = library_file,
                                                       .job = job,
                                                       .lastCompletedCacheFile = cache_file,
                                                       .handler = handler,
                                                       .failingState = failing,
                                                       .previousState = start,
                                                       .inputFile = "/w/in.mkv",
                                                       .fileId = rig.clip,
                                                       .turn = 4,
                                                       .failure = {"it broke", c.details}},
                                                      log);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        std::string expected_log = "earlier\n[-error-]\nit broke\n";
        for (const std::string& line : c.lines)
            expected_log += line + "\n";
        EXPECT_EQ(log, expected_log);

        if (c.recordedOn.empty()) {
            // Ending the item gives continue_flow false and clean_cache_folder true. The third
            // case ends because flowFailed is already true, so a failure inside the error branch
            // does not enter that branch again.
            EXPECT_EQ(*outcome, (FlowTurnOutcome{false, true}));
            const Json end = rig.item_end();
            ASSERT_TRUE(end.is_object());
            EXPECT_EQ(end["status"], "transcodeError");
            EXPECT_EQ(end["stagedLog"], log);
            EXPECT_EQ(end["lastCompletedCacheFile"], cache_file);
            // In these cases the failed end sends no verdict, although fail_flow_item below sends
            // "tErr" for a non-automation item.
            EXPECT_EQ(rig.verdicts(0), std::vector<std::string>{});
            EXPECT_EQ(rig.staged_handler()["flowPluginStates"], c.states) << "nothing recorded";
            continue;
        }
        EXPECT_EQ(*outcome, (FlowTurnOutcome{true, false}));
        EXPECT_TRUE(rig.item_end().is_null());
        EXPECT_EQ(rig.staged_handler(), handler) << "the recorded run is saved";
        const Json runs = rig.runs_of(c.recordedOn);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["outputNumber"], c.run["outputNumber"]);
        EXPECT_EQ(runs[0]["variables"], c.run["variables"]);
        // The recorded run keeps the failing turn's input file as both its input and its output.
        // Its previous plugin is the previousState passed in, here "start".
        EXPECT_EQ(runs[0]["inputFile"], "/w/in.mkv");
        EXPECT_EQ(runs[0]["outputFile"], "/w/in.mkv");
        EXPECT_EQ(runs[0]["previousPluginId"], "start");
    }
}

TEST(FlowErrorPath, AFailedFlowItemGetsItsVerdictUnlessItIsAnAutomation) {
    // The same failed end is run as a normal item and as an automation. Only the normal item gets
    // the "tErr" verdict, and both write the given log as stagedLog.
    for (const bool automation : {false, true}) {
        SCOPED_TRACE(automation);
        test::FlowRig rig;
        const Json cache_file = Json::object();
        ASSERT_TRUE(fail_flow_item(rig.context, rig.item["originalLibraryFile"], rig.item["job"],
                                   cache_file, "the log\n", automation)
                        .ok());
        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], "transcodeError");
        EXPECT_EQ(end["stagedLog"], "the log\n");
        EXPECT_EQ(rig.verdicts(automation ? 0 : 1),
                  automation ? std::vector<std::string>{} : std::vector<std::string>{"tErr"});
    }
}

}  // namespace
}  // namespace vornu
