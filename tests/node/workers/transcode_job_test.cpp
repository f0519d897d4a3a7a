// A flow item from the queue through the transcode job body: its flow is
// loaded from the server and stored with the staged item before any turn;
// a flow that cannot be loaded ends the item with the loader's text.
#include "node/workers/transcode_job.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/job_body_rig.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

std::string library_clip(const test::JobBodyRig& rig) {
    fs::create_directories(rig.dir.path() / "lib");
    const std::string path = rig.dir.str() + "/lib/clip.mkv";
    fs::copy_file(test::test_clip({.size = test::ClipSize::P480, .seconds = 1}), path);
    return path;
}

const Json kFlowSettings = {{"flowId", "F1"}, {"decisionMaker", {{"settingsFlows", true}}}};

TEST(TranscodeJobFlowRoad, QueuedFlowItemGetsItsLoadedFlowInItsStagedRecord) {
    test::JobBodyRig rig;
    // A flow without plugins needs no plugin runner, and still shows the loaded form.
    const Json flow = {
        {"_id", "F1"},
        {"name", "main"},
        {"flowPlugins", Json::array()},
        {"flowEdges", Json::array({{{"id", "e1"}, {"source", "a"}, {"target", "b"}}})}};
    rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "FlowsJSONDB",
                                    {{"status", 200}, {"body", flow}});
    const std::string clip = library_clip(rig);
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));

    const auto updates = rig.crud_requests("StagedJSONDB", "update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["docID"], clip);
    EXPECT_EQ(
        json_dump_compact(updates[0]["obj"]),
        R"({"flowPluginHandler":{"flowPluginStates":[],"flowEdges":[{"id":"F1::e1","source":"a","target":"b"}]}})");
}

TEST(TranscodeJobFlowRoad, AFlowThatCannotBeLoadedEndsTheItemWithTheLoadersText) {
    test::JobBodyRig rig;
    rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "FlowsJSONDB",
                                    {{"status", 200}, {"body", nullptr}});
    const std::string clip = library_clip(rig);
    rig.run_task("transcodecpu", test::rig_task(rig, clip, kFlowSettings));
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_EQ(end["stagedLog"], "Error: Flow does not exist: F1");
    EXPECT_TRUE(rig.crud_requests("StagedJSONDB", "update").empty());
}

}  // namespace
}  // namespace vornu
