/*
 * Checks how a worker tells a flow item from a classic one, by the item's workerGenus or by the
 * library's settingsFlows flag. It also checks that asking to run a flow's plugins returns the
 * FLOW_EXECUTION_UNAVAILABLE error.
 */
#include "node/workers/flow_job_entry.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(FlowJobEntry, AFlowItemIsKnownByItsGenusOrItsLibrary) {
    struct Case {
        const char* name;
        Json outObj;
        Json settings;
        bool flow;
    };
    // workerGenus must be exactly "flow" (the capitalised form fails), and settingsFlows counts
    // only as the boolean true. Null records give false.
    const Case cases[] = {
        {"genus flow", {{"workerGenus", "flow"}}, Json::object(), true},
        {"genus in capitals", {{"workerGenus", "Flow"}}, Json::object(), false},
        {"library with flows",
         Json::object(),
         {{"decisionMaker", {{"settingsFlows", true}}}},
         true},
        {"flows off", Json::object(), {{"decisionMaker", {{"settingsFlows", false}}}}, false},
        {"flows as text", Json::object(), {{"decisionMaker", {{"settingsFlows", "true"}}}}, false},
        {"nothing", nullptr, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_flow_job(c.outObj, c.settings), c.flow) << c.name;
}

// Flows load (get_flow_plugins_test); running them is not in this build.
TEST(FlowJobEntry, FlowRunSaysItIsNotAvailable) {
    Json cache;
    // Empty arguments are enough, because the call is expected to fail with
    // FLOW_EXECUTION_UNAVAILABLE before using them.
    const auto ran = run_flow_plugins({}, Json::object(), Json::object(), Json::object(), 1,
                                      Json::object(), cache);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), FLOW_EXECUTION_UNAVAILABLE);
}

}  // namespace
}  // namespace vornu
