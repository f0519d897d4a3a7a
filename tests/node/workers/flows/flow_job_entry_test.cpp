// One flow turn at a time against the fake server's document store, with the
// real plugin runner and the test flow plugins (tests/support/flow_rig.h):
// the endings of a turn, disabled plugins and loops, review and tags, the
// error branch of a failing plugin, a deleted source, a cancel during a
// plugin's download, and where a plugin's script is found.
#include "node/workers/flows/flow_job_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/json_access.h"
#include "node/workers/item_files/download_file_from_server.h"
#include "node/workers/state/worker_runtime_state.h"
#include "tests/support/flow_rig.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::flow_edge;
using test::flow_start_state;
using test::flow_state;

// The fields are {continue_flow, clean_cache_folder}. Recorded means the flow goes on and the
// cache folder is kept, ended means the item is over and the cache folder is cleaned, and handed
// back means neither.
constexpr FlowTurnOutcome kRecorded{true, false};
constexpr FlowTurnOutcome kEnded{false, true};
constexpr FlowTurnOutcome kHandedBack{false, false};

// Turns an outcome into text, so a failed EXPECT_EQ prints both sides and shows the error message
// of a failed call. The bools print as digits, so kEnded reads "(0, 1)".
std::string outcome_text(const Result<FlowTurnOutcome>& outcome) {
    if (!outcome) return "error: " + outcome.error();
    return "(" + std::to_string(outcome->continue_flow) + ", " +
           std::to_string(outcome->clean_cache_folder) + ")";
}

// Empty, and there.
bool holds_nothing(const fs::path& folder) {
    // The error_code overload is used so that a missing folder gives false (the error is set)
    // instead of throwing. Only a folder that exists and is empty counts.
    std::error_code error;
    return fs::is_empty(folder, error) && !error;
}

// Wall-clock milliseconds since the epoch, compared with the "time" the server records for the
// item-end request.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FlowJobEntry, AFlowItemIsKnownByItsGenusOrItsLibrary) {
    struct Case {
        const char* name;
        Json outObj;
        Json settings;
        bool flow;
    };
    // The genus must be exactly "flow", and settingsFlows must be the boolean true. Capital
    // letters, false, text or null settings do not make a flow item.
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

// The item has no lastCompletedCacheFile: the endings that read the flow
// state send the item's (null), the others the turn's own (empty object).
TEST(FlowJobEntry, EndingsOfATurn) {
    struct Case {
        const char* name;
        // Each turn before the last must go on, and only the outcome of the last turn is checked.
        int turns;  // the last one ends the item
        std::string status;
        std::string stagedLog;  // the whole staged log; a "..." prefix means its end
        std::vector<std::string> verdicts;
        FlowTurnOutcome outcome;
        Json cacheFile;
    };
    // The clip path differs for each rig, so expected logs name it with this marker, which is
    // replaced after the rig exists.
    const std::string clip_marker = "{clip}";
    const Case cases[] = {
        {"L: the flow state stays malformed",
         1,
         "transcodeError",
         "[-error-]\nFailed to load flow plugin handler for file {clip}\n",
         {"tErr"},
         kEnded,
         nullptr},
        {"E: no flow state stored",
         1,
         "transcodeError",
         "No plugins or edges for library selected flowId:f1. You can see the flowId in the URL "
         "bar when browsing flows\n",
         {},
         kEnded,
         nullptr},
        {"E: a start plugin without edges",
         1,
         "transcodeError",
         "No plugins or edges for library selected flowId:f1. You can see the flowId in the URL "
         "bar when browsing flows\n",
         {},
         kEnded,
         nullptr},
        {"C: a stop request is pending",
         1,
         "transcodeCancelled",
         CANCEL_REASON_USER,
         {},
         kHandedBack,
         Json::object()},
        {"N: no start plugin and nothing ran",
         1,
         "transcodeError",
         "No last succesfful plugin",
         {},
         kEnded,
         Json::object()},
        {"P: the plugin's script is nowhere",
         1,
         "transcodeError",
         "...[-error-]\nFlow plugin not found: CommunityFlowPlugins/missing/1.0.0\n",
         {"tErr"},
         kEnded,
         Json::object()},
        {"F: a tags plugin fails",
         2,
         "transcodeError",
         "...[-error-]\ntags broke\n",
         {"tErr"},
         kEnded,
         Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FlowRig rig;
        const std::string name = c.name;
        // The setup is chosen by the first letter of the case name. The exact name "E: no flow
        // state stored" is checked before the general "E" branch, otherwise it would never be
        // reached.
        if (name.starts_with("L")) {
            rig.server.seed_store({{"StagedJSONDB",
                                    {{rig.clip,
                                      {{"flowPluginHandler",
                                        {{"flowPluginStates", Json::array({flow_start_state()})},
                                         {"flowEdges", "not a list"}}}}}}}});
        } else if (name == "E: no flow state stored") {
            // The staged document has no flowPluginHandler at all. It ends with the same "No
            // plugins or edges" text as a start plugin with an empty edge list.
            rig.server.seed_store({{"StagedJSONDB", {{rig.clip, {{"_id", rig.clip}}}}}});
        } else if (name.starts_with("E")) {
            rig.seed_flow(Json::array({flow_start_state()}), Json::array());
        } else if (name.starts_with("C")) {
            // A valid flow, but the cancel is set before the turn, so the turn stops before any
            // plugin and hands the item back as cancelled.
            rig.seed_flow(Json::array({flow_start_state()}),
                          Json::array({flow_edge("start", 1, "start")}));
            rig.context.workerState->lock()->killRequest =
                KillRequest{"user", WorkerKillKind::Cancel};
        } else if (name.starts_with("N")) {
            // The only plugin is a passThrough with no start type and no recorded run, so no
            // plugin can be chosen to continue from.
            rig.seed_flow(Json::array({flow_state("a", "passThrough")}),
                          Json::array({flow_edge("a", 1, "a")}));
        } else if (name.starts_with("P")) {
            // The start plugin is renamed so that no script exists under its name and version, and
            // the path of the missing script ends the log.
            Json start = flow_start_state();
            start["pluginName"] = "missing";
            rig.seed_flow(Json::array({start}), Json::array({flow_edge("start", 1, "start")}));
        } else {
            // Two turns: the first runs start, and the second reaches the tags plugin "t", whose
            // failure ends the item.
            rig.seed_flow(Json::array({flow_start_state(), flow_state("t", "tagsFailing")}),
                          Json::array({flow_edge("start", 1, "t")}));
        }

        // Set to a value before the loop because Result needs one. Each turn replaces it, so only
        // the last outcome remains.
        Result<FlowTurnOutcome> outcome = FlowTurnOutcome{};
        for (int i = 0; i < c.turns; ++i)
            outcome = rig.turn();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome_text(outcome), outcome_text(c.outcome));

        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], c.status);
        std::string expected_log = c.stagedLog;
        // Replaces only the first marker, and each expected log contains at most one.
        if (auto at = expected_log.find(clip_marker); at != std::string::npos)
            expected_log.replace(at, clip_marker.size(), rig.clip);
        const std::string staged_log = end["stagedLog"];
        if (expected_log.starts_with("...")) {
            EXPECT_TRUE(staged_log.ends_with(expected_log.substr(3))) << staged_log;
        } else {
            EXPECT_EQ(staged_log, expected_log);
        }
        // Only the ending turn's lines.
        if (c.turns > 1) {
            EXPECT_EQ(staged_log.find("Found next plugin: start"), std::string::npos) << staged_log;
            EXPECT_TRUE(staged_log.starts_with("Found next plugin: t t tagsFailing")) << staged_log;
        }
        EXPECT_EQ(end["lastCompletedCacheFile"], c.cacheFile);
        EXPECT_EQ(rig.verdicts(c.verdicts.size()), c.verdicts);
        // Only the malformed case pauses between reads of the flow state. Every other ending reads
        // it once or never.
        EXPECT_EQ(rig.pauses, name.starts_with("L") ? std::vector<std::chrono::milliseconds>(
                                                          19, FLOW_STATE_READ_PAUSE)
                                                    : std::vector<std::chrono::milliseconds>{});
        // No plugin ran in a turn that did not reach one.
        if (c.turns == 1) {
            EXPECT_TRUE(rig.runs_of("start").empty());
        }
    }
}

TEST(FlowJobEntry, TheFirstTurnRunsTheStartPluginAndRecordsItsRun) {
    test::FlowRig rig;
    // Start is listed second, so the turn picks it by its type and not by its place in the list.
    rig.seed_flow(Json::array({flow_state("a", "passThrough"), flow_start_state()}),
                  Json::array({flow_edge("start", 1, "a")}));
    const auto outcome = rig.turn();
    EXPECT_EQ(outcome_text(outcome), outcome_text(kRecorded));
    const Json runs = rig.runs_of("start");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["inputFile"], rig.clip);
    EXPECT_EQ(runs[0]["outputFile"], rig.clip);
    EXPECT_EQ(runs[0]["outputNumber"], 1);
    // The first run's variables hold only an empty automation object, and its previous plugin is
    // reported as "start" even though start ran first.
    EXPECT_EQ(runs[0]["variables"], (Json{{"automation", Json::object()}}));
    EXPECT_EQ(runs[0]["previousPluginId"], "start");
    EXPECT_TRUE(rig.item_end().is_null());
    const auto lines = rig.report_lines();
    EXPECT_TRUE(has_line(lines, "Found next plugin: start start passThrough"));
    EXPECT_TRUE(has_line(lines, "Plugin run complete"));
}

// A field named "error" in the staged document (or its handler) is data:
// the turn reads the state, runs its plugin and saves the run.
TEST(FlowJobEntry, AStagedDocumentWithAnErrorFieldIsNoFailedRequest) {
    test::FlowRig rig;
    // Both the staged document and its handler carry an "error" field. The turns must treat these
    // as ordinary data and still read the flow state.
    rig.server.seed_store({{"StagedJSONDB",
                            {{rig.clip,
                              {{"_id", rig.clip},
                               {"error", "an earlier attempt failed"},
                               {"flowPluginHandler",
                                {{"flowPluginStates", Json::array({flow_state("a", "passThrough"),
                                                                   flow_start_state()})},
                                 {"flowEdges", Json::array({flow_edge("start", 1, "a")})},
                                 {"error", {{"message", "kept by the server"}}}}}}}}}});
    const auto first = rig.turn();
    EXPECT_EQ(outcome_text(first), outcome_text(kRecorded));
    ASSERT_EQ(rig.runs_of("start").size(), 1u);
    // The second turn can run "a" only if the run saved by the first turn is read back from the
    // same document.
    const auto second = rig.turn();
    EXPECT_EQ(outcome_text(second), outcome_text(kRecorded));
    EXPECT_EQ(rig.runs_of("a").size(), 1u);
    EXPECT_TRUE(rig.item_end().is_null());
}

// Ending D: completion takes the job; after an error branch it fails the
// item with the turn's log.
TEST(FlowJobEntry, ATurnWithoutANextPluginCompletesTheJob) {
    {
        SCOPED_TRACE("a flow that ends normally");
        test::FlowRig rig;
        // Start records output 1, but its only edge leaves from output 2. The second turn finds no
        // next plugin, completes the job, and completion deletes the staged record.
        rig.seed_flow(Json::array({flow_start_state()}),
                      Json::array({flow_edge("start", 2, "start")}));
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
        EXPECT_EQ(outcome_text(rig.turn()), outcome_text(kEnded));
        EXPECT_TRUE(has_line(rig.report_lines(), "No next plugin"));
        EXPECT_FALSE(rig.server.store()["StagedJSONDB"].contains(rig.clip))
            << "completion removed the staged record";
    }
    {
        SCOPED_TRACE("an error branch that runs out");
        test::FlowRig rig;
        // Turns 1 to 3 run start, fail f (recorded on err1 with flowFailed), and run e. On turn 4,
        // e's output 1 leads nowhere while flowFailed is set, so the item fails instead of
        // completing.
        rig.seed_flow(Json::array({flow_start_state(), flow_state("f", "failing"),
                                   flow_state("e", "passThrough")}),
                      Json::array({flow_edge("start", 1, "f"), flow_edge("f", "err1", "e")}));
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << "turn " << i + 1;
        EXPECT_EQ(outcome_text(rig.turn()), outcome_text(kEnded));
        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], "transcodeError");
        EXPECT_TRUE(end["stagedLog"].get<std::string>().starts_with(
            "No next plugin and flowFailed activated by either \"On Flow Error\" plugin or plugin "
            "error edge\n"))
            << end["stagedLog"];
    }
}

TEST(FlowJobEntry, DisabledPluginsPassTheirInputToOutputOne) {
    // These are the same non-true values that is_flow_plugin_enabled rejects, so each one must
    // skip plugin d.
    for (const Json& off : {Json(false), Json(0), Json(nullptr), Json("true")}) {
        SCOPED_TRACE(off.dump());
        test::FlowRig rig;
        rig.seed_flow(
            Json::array({flow_start_state(), flow_state("d", "marker", {{"fpEnabled", off}}),
                         flow_state("e", "copyToWorkDir")}),
            Json::array({flow_edge("start", 1, "d"), flow_edge("d", 1, "e")}));
        // Turn 1 runs start, and turn 2 reaches d and records a skipped run on output 1 without
        // running its script. The script would have left the d.ran file checked below.
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
        const Json runs = rig.runs_of("d");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["inputFile"], rig.clip);
        EXPECT_EQ(runs[0]["outputFile"], rig.clip);
        EXPECT_EQ(runs[0]["outputNumber"], 1);
        // The skipped run passes on start's variables unchanged, and its output file is its input
        // file.
        EXPECT_EQ(runs[0]["variables"], rig.runs_of("start")[0]["variables"]);
        EXPECT_FALSE(fs::exists(
            rig.dir.path() / "plugins/FlowPlugins/CommunityFlowPlugins/test/marker/1.0.0/d.ran"));
        EXPECT_TRUE(
            has_line(rig.report_lines(), "Plugin is disabled, skipping and going to ouput 1"));
        // The next plugin gets the disabled plugin's input.
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
        EXPECT_EQ(rig.runs_of("e")[0]["inputFile"], rig.clip);
    }
}

TEST(FlowJobEntry, ALoopRunsUntilItsPluginLeadsOut) {
    test::FlowRig rig;
    // Plugin c leads to "back" on output 1, which returns to c, until c leaves by output 2 to
    // "out". The seven turns are start, c, back, c, back, c and out: c runs 3 times, back 2 and
    // out once.
    rig.seed_flow(
        Json::array({flow_start_state(), flow_state("c", "counter"),
                     flow_state("back", "passThrough"), flow_state("out", "passThrough")}),
        Json::array({flow_edge("start", 1, "c"), flow_edge("c", 1, "back"),
                     flow_edge("back", 1, "c"), flow_edge("c", 2, "out")}));
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << "turn " << i + 1;
    const Json counted = rig.runs_of("c");
    ASSERT_EQ(counted.size(), 3u);
    EXPECT_EQ(counted[2]["variables"]["count"], 3);
    EXPECT_EQ(counted[2]["outputNumber"], 2);
    EXPECT_EQ(rig.runs_of("back").size(), 2u);
    ASSERT_EQ(rig.runs_of("out").size(), 1u);
    EXPECT_EQ(rig.runs_of("out")[0]["previousPluginId"], "c");
}

// A cycle of disabled plugins could never be left while each turn adds a
// run to the stored flow state: the turn that reaches it ends the item.
TEST(FlowJobEntry, ACycleOfDisabledPluginsEndsTheItemAsFailed) {
    test::FlowRig rig;
    rig.seed_flow(
        Json::array({flow_start_state(), flow_state("d1", "passThrough", {{"fpEnabled", false}}),
                     flow_state("d2", "passThrough", {{"fpEnabled", false}})}),
        Json::array(
            {flow_edge("start", 1, "d1"), flow_edge("d1", 1, "d2"), flow_edge("d2", 1, "d1")}));
    // Turn 1 records start. Turn 2 meets d1 disabled on a cycle d1 -> d2 -> d1 and ends the item
    // with a "tErr" verdict before recording any run, so d1 has no runs.
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
    EXPECT_EQ(outcome_text(rig.turn()), outcome_text(kEnded));
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["status"], "transcodeError");
    EXPECT_TRUE(end["stagedLog"].get<std::string>().ends_with(
        "[-error-]\nDisabled plugins form a cycle through output 1, the flow cannot leave it: "
        "d1 passThrough (d1) -> d2 passThrough (d2) -> d1 passThrough (d1)\n"))
        << end["stagedLog"];
    EXPECT_EQ(rig.verdicts(1), std::vector<std::string>{"tErr"});
    EXPECT_TRUE(rig.runs_of("d1").empty());
}

TEST(FlowJobEntry, ReviewAndTagsPluginsHandTheItemBack) {
    struct Case {
        const char* plugin;
        std::string status;
        std::string line;
    };
    const Case cases[] = {
        {"requireReview", "requireReview", "[Step W09] [-warning-] Review required"},
        {"tagsQueue", "queued:gpu,fast", "[Step W09] [-warning-] Requeued with tags: gpu,fast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        test::FlowRig rig;
        // The edge from r back to start is never followed, because the review or tags result hands
        // the item back with its status instead.
        rig.seed_flow(Json::array({flow_start_state(), flow_state("r", c.plugin)}),
                      Json::array({flow_edge("start", 1, "r"), flow_edge("r", 1, "start")}));
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
        EXPECT_EQ(outcome_text(rig.turn()), outcome_text(kHandedBack));
        const Json end = rig.item_end();
        ASSERT_TRUE(end.is_object());
        EXPECT_EQ(end["status"], c.status);
        EXPECT_TRUE(has_line(rig.report_lines(), c.line));
        // The plugin's run is still recorded on output 1 with start's variables and the clip as
        // output, and no verdict is sent.
        const Json runs = rig.runs_of("r");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["outputNumber"], 1);
        EXPECT_EQ(runs[0]["outputFile"], rig.clip);
        EXPECT_EQ(runs[0]["variables"], rig.runs_of("start")[0]["variables"]);
        EXPECT_EQ(rig.verdicts(0), std::vector<std::string>{});
    }
}

TEST(FlowJobEntry, AFailingPluginFollowsItsErrorEdgeWithFlowFailed) {
    test::FlowRig rig;
    // Turns 1 to 3 run start, fail f (recorded on err1), and run e. Turn 4 runs n, whose result
    // has no outputFileObj and follows n's err1 edge back to e, so the item stays open.
    rig.seed_flow(Json::array({flow_start_state(), flow_state("f", "failing"),
                               flow_state("e", "passThrough"), flow_state("n", "noOutput")}),
                  Json::array({flow_edge("start", 1, "f"), flow_edge("f", "err1", "e"),
                               flow_edge("e", 1, "n"), flow_edge("n", "err1", "e")}));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << "turn " << i + 1;
    const Json failed = rig.runs_of("f");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["outputNumber"], "err1");
    EXPECT_EQ(failed[0]["variables"]["flowFailed"], true);
    const Json branch = rig.runs_of("e");
    ASSERT_EQ(branch.size(), 1u);
    EXPECT_EQ(branch[0]["variables"]["flowFailed"], true);
    EXPECT_EQ(branch[0]["previousPluginId"], "f");
    const auto lines = rig.report_lines();
    EXPECT_TRUE(has_line(
        lines, "Flow has failed and plugin f failing has error edge, running next plugin"));

    // A result without outputFileObj takes the error path, not ending P.
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
    EXPECT_EQ(rig.runs_of("n")[0]["outputNumber"], "err1");
    EXPECT_TRUE(has_line(rig.report_lines(), "Flow plugin result is missing outputFileObj"));
    EXPECT_TRUE(rig.item_end().is_null());
}

TEST(FlowJobEntry, AFileDeletedByTheLastPluginIsNotASourceFailure) {
    test::FlowRig rig;
    rig.seed_flow(Json::array({flow_start_state(), flow_state("copy", "copyToWorkDir"),
                               flow_state("del", "deleteFile"),
                               flow_state("after", "passThrough", {{"skipAutoDownload", false}})}),
                  Json::array({flow_edge("start", 1, "copy"), flow_edge("copy", 1, "del"),
                               flow_edge("del", 1, "after")}));
    // copyToWorkDir writes the copy into the item's work folder under this name, and deleteFile
    // then removes it.
    const std::string copy = rig.workDir + "/copy-clip.mkv";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << "turn " << i + 1;
        // The copy is the item's newest working file from its turn on.
        if (i == 1) {
            const Json newest = rig.item["lastCompletedCacheFile"];
            EXPECT_EQ(newest["_id"], copy);
            EXPECT_EQ(newest["file"], copy);
            EXPECT_EQ(newest["DB"], "lib1");
            // file_size is reported in MiB, the byte count divided by 1048576. A 2097152-byte clip
            // would give 2.0.
            EXPECT_EQ(newest["file_size"],
                      static_cast<double>(fs::file_size(rig.clip)) / 1048576.0);
        }
    }
    EXPECT_FALSE(fs::exists(copy));
    // Plugin "after" has skipAutoDownload false, so it would fetch its input. That input is the
    // deleted copy, and the turn must log the skip and record the run instead of failing the
    // source.
    const auto fourth = rig.turn();
    const auto lines = rig.report_lines();
    const bool skipped = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Skipping missing deleted flow source file: " + copy + ": ");
    });
    EXPECT_TRUE(skipped);
    EXPECT_EQ(outcome_text(fourth), outcome_text(kRecorded)) << rig.item_end();
    EXPECT_EQ(rig.runs_of("after").size(), 1u);
}

// The server's /srv is the node's <unmappedNodeCache>/srv.
TEST(FlowJobEntry, OnAnUnmappedNodeAnOutputOutsideTheWorkFoldersIsMarkedForItsJob) {
    test::FlowRig rig;
    const std::string cache_root = rig.dir.str() + "/ucache";
    // As an unmapped node, the node maps the server paths under /srv onto its own cache root.
    rig.context.nodeConfig.nodeType = "unmapped";
    rig.context.nodeConfig.unmappedNodeCache = cache_root;
    const std::string server_clip = "/srv/lib/clip.mkv";
    fs::create_directories(cache_root + "/srv/lib");
    // The node's own download of the source for this job.
    fs::copy_file(rig.clip, cache_root + "/srv/lib/clip.mkv");
    // The marker file links the node's downloaded source to job j1, and output files are expected
    // to carry the same job id.
    std::ofstream(cache_root + "/srv/lib/clip.mkv.vornu") << R"({"jobId":"j1"})";
    rig.clip = server_clip;
    rig.librarySettings["folder"] = "/srv/lib";
    rig.librarySettings["cache"] = "/srv/cache";
    // The item, its work folder and its job are all given by server paths. The work folder ends in
    // j1, like the job.
    rig.item = {{"_id", server_clip},
                {"file", server_clip},
                {"workDir", "/srv/cache/vornu-workDir2-j1"},
                {"job", {{"jobId", "j1"}, {"file", server_clip}}},
                {"originalLibraryFile", {{"_id", server_clip}, {"file", server_clip}}}};
    const std::string out_dir = cache_root + "/srv/out";
    rig.seed_flow(Json::array({flow_start_state(), flow_state("copy", "copyToWorkDir"),
                               flow_state("out", "copyToOutput",
                                          {{"inputsDB", {{"outputDirectory", out_dir}}}})}),
                  Json::array({flow_edge("start", 1, "copy"), flow_edge("copy", 1, "out")}));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << "turn " << i + 1;

    // The work copy lands under the mapped cache path. It gets no marker because it is inside a
    // work folder.
    const std::string work_copy = cache_root + "/srv/cache/vornu-workDir2-j1/copy-clip.mkv";
    EXPECT_EQ(rig.runs_of("copy")[0]["outputFile"], work_copy);
    EXPECT_TRUE(fs::is_regular_file(work_copy));
    EXPECT_FALSE(fs::exists(work_copy + ".vornu")) << "a work folder's files need no marker";
    const std::string output = out_dir + "/copy-clip.mkv";
    EXPECT_EQ(rig.runs_of("out")[0]["outputFile"], output);
    // The output folder is outside the work folders, so the output gets a ".vornu" marker holding
    // only {"jobId": "j1"}.
    std::ifstream marker(output + ".vornu");
    const std::string text((std::istreambuf_iterator<char>(marker)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(Json::parse(text, nullptr, false), (Json{{"jobId", "j1"}})) << text;
}

// A cancel while a plugin has the node fetch a file ends the fetch with the
// item, whether the body is under way or the node waits to try again after
// a failed attempt: nothing more is requested and nothing partial is left.
TEST(FlowJobEntry, ACancelDuringAPluginsDownloadOrItsRetryPauseEndsTheDownloadWithTheItem) {
    const struct {
        const char* name;
        Json reply;
    } cases[] = {
        {"held mid-body",
         {{"status", 200},
          {"headers", {{"Content-Length", std::to_string(1 << 20)}}},
          {"action", "chunks"},
          {"chunks", {{{"data", std::string(65536, 'x')}}}},
          {"hangAfterChunks", true}}},
        {"in the pause after a 500 reply", {{"status", 500}, {"body", "busy"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FlowRig rig;
        const fs::path folder = rig.dir.path() / "fetched";
        const std::string wanted = (folder / "a.mkv").string();
        rig.server.set_reply("POST", FILE_DOWNLOAD_PATH, c.reply);
        rig.seed_flow(
            Json::array({flow_start_state(), flow_state("f", "fetchWorkingFile",
                                                        {{"inputsDB", {{"filePath", wanted}}}})}),
            Json::array({flow_edge("start", 1, "f")}));
        ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));

        // Counts download requests, so the check at the end shows that no second request went out
        // after the cancel.
        const auto downloads = [&rig] {
            size_t count = 0;
            for (const Json& record : rig.server.requests())
                count += record["path"] == FILE_DOWNLOAD_PATH;
            return count;
        };
        const bool mid_body = c.reply.contains("chunks");
        int64_t stopped_ms = 0;
        // Waits until the download is visibly under way, either as bytes in the temp file or as
        // the retry line in the log, then notes the time and requests a cancel.
        std::thread stopper([&] {
            test::poll_until([&] {
                if (mid_body) {
                    std::error_code error;
                    return fs::file_size(download_temp_paths(wanted).tempPath, error) > 0 && !error;
                }
                // The line written just before the pause.
                std::ifstream log(rig.paths.logFile);
                const std::string text((std::istreambuf_iterator<char>(log)),
                                       std::istreambuf_iterator<char>());
                return text.find("(attempt 1/5), retrying in 1000ms...") != std::string::npos;
            });
            stopped_ms = now_ms();
            rig.context.workerState->lock()->killRequest =
                KillRequest{"user", WorkerKillKind::Cancel};
        });
        // This turn blocks in the plugin's download until the stopper thread cancels it. It must
        // end with the item handed back as cancelled.
        const auto outcome = rig.turn();
        stopper.join();
        EXPECT_EQ(outcome_text(outcome), outcome_text(kHandedBack));

        Json end_record;
        for (const Json& record : rig.server.requests())
            if (record["path"] == "/api/v2/item-proc-end") end_record = record;
        ASSERT_TRUE(end_record.is_object());
        EXPECT_EQ(rig.item_end()["status"], "transcodeCancelled");
        // The item-end request must reach the server within 2 s of the cancel.
        EXPECT_LT(end_record["time"].get<int64_t>() - stopped_ms, 2000);
        // The download ends too, with its partial file. A retry would have
        // gone 1 s after the 500 reply: three seconds leave room for a loaded
        // machine.
        EXPECT_TRUE(
            test::poll_until([&] { return holds_nothing(folder); }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::max<int64_t>(0, stopped_ms + 3000 - now_ms())));
        EXPECT_EQ(downloads(), 1u);
        EXPECT_TRUE(holds_nothing(folder));
    }
}

// The stored category climbs out of the plugins folder. "marker" still runs from the test category
// where its script exists, and "outsideOnly", which exists only outside, counts as not found and
// ends the item.
TEST(FlowJobEntry, AStoredCategoryNeverLeadsOutOfThePluginsFolder) {
    test::FlowRig rig;
    const fs::path test_category = rig.dir.path() / "plugins/FlowPlugins/CommunityFlowPlugins/test";
    const fs::path outside = rig.dir.path() / "outside";
    for (const char* name : {"marker", "outsideOnly"}) {
        fs::create_directories(outside / name / "1.0.0");
        fs::copy_file(test_category / "marker/1.0.0/index.js", outside / name / "1.0.0/index.js");
    }
    rig.seed_flow(
        Json::array({flow_start_state(),
                     flow_state("m", "marker", {{"categoryFolder", "../../../outside"}}),
                     flow_state("o", "outsideOnly", {{"categoryFolder", "../../../outside"}})}),
        Json::array({flow_edge("start", 1, "m"), flow_edge("m", 1, "o")}));
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
    EXPECT_TRUE(fs::exists(test_category / "marker/1.0.0/m.ran"));
    EXPECT_FALSE(fs::exists(outside / "marker/1.0.0/m.ran"));

    EXPECT_EQ(outcome_text(rig.turn()), outcome_text(kEnded));
    EXPECT_FALSE(fs::exists(outside / "outsideOnly/1.0.0/o.ran"));
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    EXPECT_TRUE(end["stagedLog"].get<std::string>().ends_with(
        "Flow plugin not found: CommunityFlowPlugins/outsideOnly/1.0.0\n"));
}

TEST(FlowJobEntry, AScriptMovedToAnotherCategoryRunsWhereItWasFound) {
    test::FlowRig rig;
    const fs::path base = rig.dir.path() / "plugins/FlowPlugins/CommunityFlowPlugins";
    // An emptied stored category: the file is looked for in the others.
    fs::create_directories(base / "old/marker/1.0.0");
    rig.seed_flow(
        Json::array({flow_start_state(), flow_state("m", "marker", {{"categoryFolder", "old"}})}),
        Json::array({flow_edge("start", 1, "m")}));
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded));
    ASSERT_EQ(outcome_text(rig.turn()), outcome_text(kRecorded)) << rig.item_end();
    EXPECT_TRUE(fs::exists(base / "test/marker/1.0.0/m.ran"));
}

}  // namespace
}  // namespace vornu
