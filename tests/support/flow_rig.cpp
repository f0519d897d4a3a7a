/*
 * Builds a flow item's surroundings on a fake server and runs its turns through run_flow_plugins.
 * The constructor prepares the environment, plugin tree, canned replies, worker context, a library
 * copy of a clip and the item in that order. seed_flow writes the item's staged record keyed by
 * the clip path, and the readers look it and the recorded requests up afterwards. The state and
 * edge helpers build the JSON shapes a staged handler or a stored flow holds.
 */
#include "tests/support/flow_rig.h"

#include <thread>

#include "core/json_access.h"
#include "core/process/ignore_sigpipe.h"
#include "node/utils/server_connection.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/job_reports.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/test_clips.h"
#include "tests/support/worker_context.h"

namespace vornu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses without throwing, so a body that is not JSON gives a discarded value that fails
// is_object; the result is "data" only for an object that has it, else null.
Json request_data(const Json& record) {
    const Json body = Json::parse(record["body"].get<std::string>(), nullptr, false);
    return body.is_object() && body.contains("data") ? body["data"] : Json(nullptr);
}

}  // namespace

void install_test_flow_plugins(const RuntimePaths& paths) {
    const fs::path repository = plugins_dir(paths) / "FlowPlugins/CommunityFlowPlugins";
    // fs::copy creates the "test" folder itself but needs its parent, hence the directories first.
    fs::create_directories(repository);
    fs::copy(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/flow-plugins", repository / "test",
             fs::copy_options::recursive);
}

Json flow_state(const std::string& id, const std::string& pluginName, Json extra) {
    Json state = {{"id", id},
                  {"name", id + " " + pluginName},
                  {"pluginName", pluginName},
                  {"version", "1.0.0"},
                  {"sourceRepo", "Community"},
                  {"categoryFolder", "test"},
                  {"flowId", "f1"},
                  {"flowName", "Main"},
                  {"pType", ""},
                  {"inputsDB", Json::object()}};
    // `extra` overrides the defaults key by key, e.g. {"pType": "start"} replaces the empty pType.
    for (auto& [key, value] : extra.items())
        state[key] = value;
    return state;
}

Json flow_start_state(const std::string& id) {
    return flow_state(id, "passThrough", {{"pType", "start"}, {"isInitFlow", true}});
}

Json flow_edge(const std::string& source, const Json& handle, const std::string& target) {
    // Stored flows name outputs as texts.
    return {{"source", source},
            {"sourceHandle", handle.is_string() ? handle : Json(handle.dump())},
            {"target", target}};
}

Json stored_flow_plugin(const std::string& id, const std::string& pluginName, Json extra) {
    Json plugin = {{"id", id},
                   {"name", "N" + id},
                   {"pluginName", pluginName},
                   {"version", "1.0.0"},
                   {"sourceRepo", "Community"},
                   {"pType", ""},
                   {"inputsDB", Json::object()}};
    for (auto& [key, value] : extra.items())
        plugin[key] = value;
    return plugin;
}

Json stored_flow_edge(const std::string& source, const std::string& handle,
                      const std::string& target) {
    return {
        {"id", source + handle}, {"source", source}, {"sourceHandle", handle}, {"target", target}};
}

FlowRig::FlowRig() {
    become_subreaper();
    // As in the node: a call answered after its runner died is an EPIPE.
    ignore_sigpipe();
    // The environment is set before make_plugin_app_tree, which reads `env`.
    env.set("vornuConfig", "{}");
    env.unset("runTests");
    env.unset("verboseLogs");
    paths = make_plugin_app_tree(dir.path(), env);
    install_test_flow_plugins(paths);
    // These posts are answered before any turn runs, so the item end, job report and space-saved
    // calls get a 200.
    server.set_reply("POST", "/api/v2/item-proc-end", {{"status", 200}, {"body", Json::object()}});
    server.set_reply("POST", "/api/v2/log-job-report", {{"status", 200}, {"body", "OK"}});
    server.set_reply("POST", "/api/v2/stats/space-saved-add",
                     {{"status", 200}, {"body", Json::object()}});

    context = test_worker_context(server, log.logger());
    context.connection.logger = log.logger();
    context.nodeConfig.nodeID = "node-1";
    context.nodeConfig.nodeName = "node-a";
    context.nodeConfig.pathTranslators.clear();
    context.runtimePaths = paths;

    fs::create_directories(dir.path() / "lib");
    // The clip lies in the "lib" folder that librarySettings names, and its path also keys the
    // staged record.
    clip = dir.str() + "/lib/clip.mkv";
    fs::copy_file(test_clip({.size = ClipSize::P480, .seconds = 1}), clip);
    // The work folder sits under the library's cache and carries job id j1, matching the item's
    // job.
    workDir = dir.str() + "/cache/vornu-workDir2-j1";
    fs::create_directories(workDir);
    librarySettings = {{"_id", "lib1"},
                       {"flowId", "f1"},
                       {"folder", dir.str() + "/lib"},
                       {"cache", dir.str() + "/cache"}};
    item = {{"_id", clip},
            {"file", clip},
            {"workDir", workDir},
            {"job", {{"jobId", "j1"}, {"file", clip}, {"footprintId", "fp1"}}},
            {"originalLibraryFile", {{"_id", clip}, {"file", clip}, {"DB", "lib1"}}}};
}

FlowRig::~FlowRig() {
    // Report lines go through the node's queue: let them reach this server
    // before it closes, or they hold up the next test's.
    wait_until_job_reports_sent();
    std::this_thread::sleep_for(300ms);
}

void FlowRig::seed_flow(const Json& states, const Json& edges) {
    // The record's _id and key are the clip path, the same as the item's _id.
    server.seed_store(
        {{"StagedJSONDB",
          {{clip,
            {{"_id", clip},
             {"flowPluginHandler", {{"flowPluginStates", states}, {"flowEdges", edges}}}}}}}});
}

Result<FlowTurnOutcome> FlowRig::turn() {
    // Pre-increment makes the first turn number 1; each requested pause is recorded instead of
    // slept.
    return run_flow_plugins(context, task, item, librarySettings, ++turns, userVariables, scanCache,
                            [this](std::chrono::milliseconds pause) { pauses.push_back(pause); });
}

Result<FlowTurnOutcome> FlowRig::run_turns(int limit) {
    // A default outcome is returned when `limit` is 0; otherwise the loop stops on an error or on
    // a turn that does not continue, e.g. a flow that always continues ends after `limit` turns
    // with the last one's result.
    Result<FlowTurnOutcome> last = FlowTurnOutcome{};
    for (int i = 0; i < limit; ++i) {
        last = turn();
        if (!last || !last->continue_flow) break;
    }
    return last;
}

Json FlowRig::staged_handler() const {
    const Json store = server.store();
    // Null when the store has no StagedJSONDB or no record for the clip; value() below gives null
    // when the record lacks a handler.
    if (!store.contains("StagedJSONDB") || !store["StagedJSONDB"].contains(clip)) return nullptr;
    const Json& staged = store["StagedJSONDB"][clip];
    return staged.value("flowPluginHandler", Json(nullptr));
}

Json FlowRig::runs_of(const std::string& id) const {
    const Json handler = staged_handler();
    if (!handler.is_object()) return Json::array();
    // The first state whose id matches wins; a missing state or one without "runs" gives an empty
    // array.
    for (const Json& state : handler["flowPluginStates"])
        if (json_get_string(state, "id") == id) return state.value("runs", Json::array());
    return Json::array();
}

Json FlowRig::item_end() const {
    // Only the first item-proc-end post is read; later ones are ignored.
    for (const Json& record : server.requests())
        if (record["path"] == "/api/v2/item-proc-end") return request_data(record)["obj"];
    return nullptr;
}

std::vector<std::string> FlowRig::verdicts(size_t expected) const {
    std::vector<std::string> codes;
    poll_until([&] {
        // Each poll rescans all requests from scratch, so clearing first keeps a verdict from
        // being counted twice.
        codes.clear();
        for (const Json& record : server.requests()) {
            if (record["path"] != "/api/v2/cruddb") continue;
            const Json data = request_data(record);
            if (data.value("collection", "") == "WorkerVerdictHistoryJSONDB" &&
                data.value("mode", "") == "insert")
                codes.push_back(data["obj"].value("t", ""));
        }
        return codes.size() >= expected;
    });
    // With `expected` 0 the predicate holds at once, so this pause gives a stray verdict time to
    // show; the return value of poll_until is not checked, so a timeout still returns what was
    // found.
    if (expected == 0) std::this_thread::sleep_for(300ms);
    return codes;
}

std::vector<std::string> FlowRig::report_lines() const {
    // Draining the node's request queue first makes the lines read here complete.
    wait_until_job_reports_sent();
    return without_test_worker_prefix(job_report_lines(server.requests()));
}

}  // namespace vornu::test
