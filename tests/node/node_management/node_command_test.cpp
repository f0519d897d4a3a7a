/*
 * Checks the node command helpers against tables of cases. build_node_command turns a socket
 * payload, either an argument list or raw text, into one JSON object that carries the dispatched
 * action. read_command_text and read_command_flag look a key up with a fallback key.
 * read_scan_request and read_automation_request fill request structs and supply defaults.
 * run_node_commands walks a command list into actions and log lines, in list order. The table
 * tests loop over their cases and tag each failure with the case name.
 */
#include "node/node_management/node_command.h"

#include <gtest/gtest.h>

#include "core/file_scanner/resolution_classes.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

// Builds a payload whose args hold the parsed JSON list; kind keeps its default, so this is the
// argument form that the text cases are set against.
SocketPayload args(const char* json) {
    SocketPayload payload;
    payload.args = Json::parse(json);
    return payload;
}

// Builds a text-kind payload: the cases expect its string to be parsed when it holds an object and
// wrapped under "value" when it does not.
SocketPayload text(const char* value) {
    SocketPayload payload;
    payload.kind = SocketPayload::Kind::text;
    payload.text = value;
    return payload;
}

TEST(NodeCommand, PayloadsBecomeOneObjectWithTheDispatchedAction) {
    struct Case {
        const char* name;
        SocketPayload payload;
        const char* expected;
    };
    // Only the first argument counts, so 7 is dropped. A non-object first argument goes under
    // "value", and an empty list yields the action alone. An existing "action" key is overwritten
    // with the dispatched name.
    const Case cases[] = {
        {"object, second argument ignored", args(R"([{"workerID":"w1"},7])"),
         R"({"workerID":"w1","action":"killWorker"})"},
        {"empty list", args("[]"), R"({"action":"killWorker"})"},
        {"number", args("[5]"), R"({"value":5,"action":"killWorker"})"},
        {"null", args("[null]"), R"({"value":null,"action":"killWorker"})"},
        {"array", args("[[1,2]]"), R"({"value":[1,2],"action":"killWorker"})"},
        {"text that is not JSON", text("hello there"),
         R"({"value":"hello there","action":"killWorker"})"},
        {"text holding an object", text(R"({"workerId":"w2"})"),
         R"({"workerId":"w2","action":"killWorker"})"},
        {"action keeps its place and gets the name", args(R"([{"action":"restart","b":1}])"),
         R"({"action":"killWorker","b":1})"},
    };
    for (const auto& c : cases) {
        const Json command = build_node_command(c.payload, "killWorker");
        // The expected text is parsed and dumped too, so both strings share one formatting and
        // spacing in the literals does not matter.
        EXPECT_EQ(command.dump(), Json::parse(c.expected).dump()) << c.name;
    }
}

TEST(NodeCommand, KeysFallBackOnlyWhenTheFirstIsAbsent) {
    struct Case {
        const char* name;
        const char* command;
        const char* key;
        const char* fallback;
        std::string text;
        bool flag;
    };
    // The fallback key is read only when the first key is missing. A first key that is present but
    // null or of the wrong type gives empty text and false, not the fallback's value.
    const Case cases[] = {
        {"first key", R"({"workerID":"a","workerId":"b"})", "workerID", "workerId", "a", false},
        {"fallback when absent", R"({"workerId":"b"})", "workerID", "workerId", "b", false},
        {"ill-typed first key blocks the fallback", R"({"workerID":3,"workerId":"b"})", "workerID",
         "workerId", "", false},
        {"null first key blocks the fallback", R"({"workerID":null,"workerId":"b"})", "workerID",
         "workerId", "", false},
        {"snake-case automation id", R"({"priority_file_id":"f"})", "priorityFileId",
         "priority_file_id", "f", false},
        {"flag", R"({"bypassWorkerLimits":true})", "bypassWorkerLimits", "bypass_worker_limits", "",
         true},
        {"flag as the text true", R"({"bypassWorkerLimits":"true"})", "bypassWorkerLimits",
         "bypass_worker_limits", "true", false},
        {"flag fallback", R"({"bypass_worker_limits":true})", "bypassWorkerLimits",
         "bypass_worker_limits", "", true},
        {"not an object", R"([1])", "workerID", "workerId", "", false},
    };
    // Every case runs through both readers with the same key pair, so each row pins the text and
    // the flag result together.
    for (const auto& c : cases) {
        const Json command = Json::parse(c.command);
        EXPECT_EQ(read_command_text(command, c.key, c.fallback), c.text) << c.name;
        EXPECT_EQ(read_command_flag(command, c.key, c.fallback), c.flag) << c.name;
    }
}

// The stray "x" in scanTypes is ignored. With no keys at all, requestID is empty, file and
// librarySettings are empty objects and resBoundaries falls back to default_res_boundaries().
TEST(NodeCommand, ScanRequestReadsItsKeysWithDefaults) {
    const auto full = read_scan_request(Json::parse(R"({
        "requestId":"r1","file":{"file":"/m/a.mkv"},
        "scanTypes":{"mediaInfoScan":true,"exifToolScan":false,"closedCaptionScan":true,"x":1},
        "librarySettings":{"ffprobeShowData":true},"resBoundaries":{"res480p":{}},
        "verboseLogs":true})"));
    EXPECT_EQ(full.requestID, "r1");
    EXPECT_EQ(full.file, Json::parse(R"({"file":"/m/a.mkv"})"));
    EXPECT_TRUE(full.scanTypes.mediaInfoScan);
    EXPECT_FALSE(full.scanTypes.exifToolScan);
    EXPECT_TRUE(full.scanTypes.closedCaptionScan);
    EXPECT_EQ(full.librarySettings, Json::parse(R"({"ffprobeShowData":true})"));
    EXPECT_EQ(full.resBoundaries, Json::parse(R"({"res480p":{}})"));
    EXPECT_TRUE(full.verboseLogs);

    const auto empty = read_scan_request(Json::parse(R"({"action":"scanIndividualFile"})"));
    EXPECT_EQ(empty.requestID, "");
    EXPECT_EQ(empty.file, Json::object());
    EXPECT_EQ(empty.librarySettings, Json::object());
    EXPECT_EQ(empty.resBoundaries, default_res_boundaries());
    EXPECT_FALSE(empty.verboseLogs);

    // One scan type missing: all three are off.
    const auto partial = read_scan_request(
        Json::parse(R"({"scanTypes":{"mediaInfoScan":true,"exifToolScan":true}})"));
    EXPECT_FALSE(partial.scanTypes.mediaInfoScan);
    EXPECT_FALSE(partial.scanTypes.exifToolScan);
    EXPECT_FALSE(partial.scanTypes.closedCaptionScan);
}

TEST(NodeCommand, AutomationRequestCarriesTheGeneration) {
    const auto request = read_automation_request(
        Json::parse(R"({"priority_file_id":"f","run_id":"r","bypassWorkerLimits":true})"), 9);
    EXPECT_EQ(request.priorityFileId, "f");
    EXPECT_EQ(request.runId, "r");
    EXPECT_TRUE(request.bypassWorkerLimits);
    EXPECT_EQ(request.connection_generation, 9u);
}

TEST(NodeCommand, CommandListRunsInOrderAndStopRequestsGiveNoAction) {
    test::LogCapture log;
    NodeRunState state = new_node_run_state(NodeConfig{}, RuntimePaths{});
    // Nine entries give five actions. The non-object 3 logs as unknown with an empty name.
    // "Restart" is unknown because matching is case-sensitive. killWorker and cancelWorkerItem
    // only log, and cancelWorkerItem finds its id through the workerId fallback.
    const Json list = Json::parse(R"({"commands":[
        {"action":"restart"}, 3, {"action":"syncPlugins"},
        {"action":"killWorker","workerID":"w1"},
        {"action":"cancelWorkerItem","workerId":"w2","cause":"user"},
        {"action":"syncFile","filePath":"/c/a"},
        {"action":"runAutomation","priorityFileId":"p","runId":"r"},
        {"action":"scanIndividualFile","requestID":"q"},
        {"action":"Restart"}]})");
    // The state is passed as the registry; 4 is the generation stamped on the syncPlugins and
    // runAutomation actions.
    const auto actions = run_node_commands(list, log.logger(), &state, 4);
    ASSERT_EQ(actions.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<RestartAction>(actions[0]));
    EXPECT_EQ(std::get<SyncPluginsAction>(actions[1]).generation, 4u);
    EXPECT_EQ(std::get<SyncFileAction>(actions[2]).command,
              Json::parse(R"({"action":"syncFile","filePath":"/c/a"})"));
    EXPECT_EQ(std::get<RunAutomationAction>(actions[3]).request.connection_generation, 4u);
    EXPECT_EQ(std::get<ScanIndividualFileAction>(actions[4]).request->requestID, "q");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN Unknown node command received: ",
                               "INFO Node kill worker command received: w1",
                               "INFO Node cancel worker item command received: w2, cause: user",
                               "WARN Unknown node command received: Restart",
                           }));

    // Without a registry the stop commands still log; a list that is not one gives nothing.
    test::LogCapture bare;
    // A killWorker without a workerID still logs, with an empty id.
    EXPECT_TRUE(run_node_commands(Json::parse(R"({"commands":[{"action":"killWorker"}]})"),
                                  bare.logger(), nullptr, 1)
                    .empty());
    EXPECT_TRUE(
        run_node_commands(Json::parse(R"({"commands":{}})"), bare.logger(), nullptr, 1).empty());
    EXPECT_EQ(bare.lines(), (std::vector<std::string>{"INFO Node kill worker command received: "}));
}

}  // namespace
}  // namespace vornu
