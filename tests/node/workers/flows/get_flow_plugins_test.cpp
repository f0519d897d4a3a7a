/*
 * Tests get_flow_plugins, which fetches a flow from the server's FlowsJSONDB along with every flow
 * reached through goToFlow plugins. It prefixes plugin and edge ids with their flow's id, merges
 * each plugin's reported details into its record and adds edges linking goToFlow plugins to their
 * targets. The fixture builds a plugin app tree in a temp directory and seeds the fake server's
 * store with flow documents. flow_requests reads the recorded requests back to show which flows
 * were fetched and in what order. load_counting swaps in a details callback that returns nothing
 * and counts its calls, which lets failure tests show that an error ends the load before any
 * details are asked for.
 */
#include "node/workers/flows/get_flow_plugins.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/json_access.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "node/configs/config_handler.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

Json plugin(const std::string& id, const std::string& name, const std::string& pType = "") {
    return {{"id", id}, {"pluginName", name}, {"version", "1.0.0"}, {"pType", pType}};
}

// A goToFlow plugin whose inputsDB names the target flow and, optionally, a target plugin.
Json go_to(const std::string& id, const Json& inputsDB) {
    Json p = plugin(id, "goToFlow");
    p["inputsDB"] = inputsDB;
    return p;
}

Json flow(const std::string& id, const std::vector<Json>& plugins,
          const std::vector<Json>& edges = {}) {
    return {{"_id", id},
            {"name", "flow " + id},
            {"flowPlugins", Json(plugins)},
            {"flowEdges", Json(edges)}};
}

// Reads one string key from each item, keeping the list's order.
std::vector<std::string> texts_of(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const Json& item : list)
        out.push_back(json_get_string(item, key));
    return out;
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

class FlowLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = test::make_plugin_app_tree(dir.path(), env);
        connection = *parse_server_url(server.base_url(), "key");
    }

    // Stores each flow under its own _id as the document key, which is the docID the loader asks
    // for.
    void seed_flows(const Json& flows) {
        Json docs = Json::object();
        for (const Json& f : flows)
            docs[f["_id"].get<std::string>()] = f;
        server.seed_store(Json{{"FlowsJSONDB", docs}});
    }

    // Flow documents requested, in order.
    std::vector<std::string> flow_requests() const {
        std::vector<std::string> ids;
        for (const Json& record : server.requests()) {
            // Bodies are recorded as text, so each one is parsed. Only requests to FlowsJSONDB
            // count.
            Json body = Json::parse(record["body"].get<std::string>());
            if (body["data"]["collection"] == "FlowsJSONDB") ids.push_back(body["data"]["docID"]);
        }
        return ids;
    }

    // Details that report nothing, counting the requests.
    Result<Json> load_counting(const Json& settings) {
        // Every plugin's details come back as an empty object, so records keep only their own keys
        // and details_asked counts the calls.
        return get_flow_plugins(connection, config, paths, settings, [this](const Json&) {
            ++details_asked;
            return Result<Json>(Json::object());
        });
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::FakeServerSession server;
    RuntimePaths paths;
    NodeConfig config;
    ServerConnection connection;
    int details_asked = 0;
};

// F1 leads to F2 twice, to itself and to F2's p7; F2 leads back to F1.
TEST_F(FlowLoading, LoadsSubFlowsOnceRewritesIdsMergesDetailsAndLinksThroughTheRealRunner) {
    // F1's start plugin carries its own name, stored runs and a flowId that the load must replace.
    // g5 points at a plugin id F2 does not have, and it ends up with no link edge.
    Json start = plugin("p1", "reportsDetails", "start");
    start["name"] = "Mine";
    start["runs"] = Json::array({{{"successTime", 5}}});
    start["flowId"] = "stale";
    seed_flows(Json::array(
        {flow("F1",
              {start, go_to("g1", {{"flowId", "F2"}}),
               go_to("g2", {{"flowId", "F2"}, {"pluginId", "start"}}),
               go_to("g3", {{"flowId", "F1"}}), go_to("g4", {{"flowId", "F2"}, {"pluginId", "p7"}}),
               go_to("g5", {{"flowId", "F2"}, {"pluginId", "gone"}})},
              {{{"id", "e1"}, {"source", "p1"}, {"sourceHandle", "1"}, {"target", "g1"}}}),
         flow("F2",
              {plugin("s2", "reportsDetails", "start"), plugin("p7", "reportsDetails"),
               go_to("b1", {{"flowId", "F1"}})},
              {{{"id", "e2"}, {"source", "s2"}, {"sourceHandle", "1"}, {"target", "p7"}}})}));

    auto loaded =
        get_flow_plugins(connection, config, paths, Json{{"flowId", "F1"}}, BridgeCancelCheck{});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const Json& handler = *loaded;
    EXPECT_EQ(keys_of(handler), (std::vector<std::string>{"flowPluginStates", "flowEdges"}));
    // F2 is fetched once even though four plugins lead to it, and F2's link back to F1 does not
    // fetch F1 again.
    EXPECT_EQ(flow_requests(), (std::vector<std::string>{"F1", "F2"}));

    const Json& states = handler["flowPluginStates"];
    // F2's plugins are spliced in right after g1, the first goToFlow that reaches F2. F1's
    // remaining plugins follow.
    EXPECT_EQ(texts_of(states, "id"),
              (std::vector<std::string>{"F1::p1", "F1::g1", "F2::s2", "F2::p7", "F2::b1", "F1::g2",
                                        "F1::g3", "F1::g4", "F1::g5"}));
    EXPECT_EQ(texts_of(states, "categoryFolder"), std::vector<std::string>(9, "tools"));
    EXPECT_EQ(states[2]["isInitFlow"], false);
    EXPECT_EQ(states[2]["flowName"], "flow F2");

    // Details first with the plugin's own values in their places, then the
    // record's keys; the stored runs are dropped and the load's keys set in place.
    const Json& p1 = states[0];
    // Detail keys come first, and the plugin's own name replaces the detail's value in that place.
    // The record's keys follow, with runs emptied and flowId set to the loaded flow.
    // categoryFolder, isInitFlow and flowName are appended last.
    EXPECT_EQ(keys_of(p1),
              (std::vector<std::string>{"description", "name", "inputs", "id", "pluginName",
                                        "version", "pType", "runs", "flowId", "categoryFolder",
                                        "isInitFlow", "flowName"}));
    EXPECT_EQ(p1["name"], "Mine");
    // The description comes from the plugin script's details, read through the real runner because
    // no details callback is given.
    EXPECT_EQ(p1["description"], "from the script");
    EXPECT_EQ(p1["runs"], Json::array());
    EXPECT_EQ(p1["flowId"], "F1");
    EXPECT_EQ(p1["isInitFlow"], true);

    const Json& edges = handler["flowEdges"];
    // Two edges come from the flows and five are links. g5's unknown target produces no edge.
    ASSERT_EQ(edges.size(), 7u);
    EXPECT_EQ(
        edges[0],
        (Json{
            {"id", "F1::e1"}, {"source", "F1::p1"}, {"sourceHandle", "1"}, {"target", "F1::g1"}}));
    EXPECT_EQ(edges[1]["id"], "F2::e2");
    EXPECT_EQ(edges[1]["target"], "F2::p7");
    // g1, and g2 naming "start", both link to F2's start plugin s2. g3 and b1 reach F1's start p1,
    // and g4 reaches p7 as named.
    const std::vector<std::pair<std::string, std::string>> links = {{"F1::g1", "F2::s2"},
                                                                    {"F2::b1", "F1::p1"},
                                                                    {"F1::g2", "F2::s2"},
                                                                    {"F1::g3", "F1::p1"},
                                                                    {"F1::g4", "F2::p7"}};
    for (size_t i = 0; i < links.size(); ++i) {
        const Json& link = edges[2 + i];
        SCOPED_TRACE(links[i].first);
        EXPECT_EQ(keys_of(link),
                  (std::vector<std::string>{"source", "sourceHandle", "target", "targetHandle",
                                            "id", "animated", "type"}));
        EXPECT_EQ(link["source"], links[i].first);
        EXPECT_EQ(link["target"], links[i].second);
        EXPECT_EQ(link["sourceHandle"], "1");
        EXPECT_EQ(link["targetHandle"], nullptr);
        // Link ids are random, so only their shape of seven letters or digits is checked.
        EXPECT_TRUE(std::regex_match(link["id"].get<std::string>(), std::regex("[A-Za-z0-9]{7}")));
        EXPECT_EQ(link["animated"], true);
        EXPECT_EQ(link["type"], "smoothstep");
    }
}

// The stored document has an empty _id, yet its plugin ids are still prefixed "F1::". States
// follow the flow's plugin order. The flat-only Local plugin gets an empty categoryFolder, while
// the other gets "tools".
TEST_F(FlowLoading, FolderRulesAndEmptyFlowKey) {
    Json flat = plugin("a", "flatOnly");
    flat["sourceRepo"] = "Local";
    Json doc = flow("", {plugin("b", "inCategoryAndFlat", "start"), flat});
    doc["_id"] = "";
    server.seed_store(Json{{"FlowsJSONDB", {{"F1", doc}}}});
    auto loaded = load_counting(Json{{"flowId", "F1"}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const Json& states = (*loaded)["flowPluginStates"];
    EXPECT_EQ(texts_of(states, "id"), (std::vector<std::string>{"F1::b", "F1::a"}));
    EXPECT_EQ(texts_of(states, "categoryFolder"), (std::vector<std::string>{"tools", ""}));
}

TEST_F(FlowLoading, FailuresEndTheWholeLoadWithTheirText) {
    const std::string community =
        (plugins_dir(paths) / "FlowPlugins/CommunityFlowPlugins").string();
    struct Case {
        const char* name;
        Json flows;
        std::string error;
    };
    // no_edges lacks flowPlugins as well, and the expected error names flowEdges, so the edges are
    // checked before the plugins.
    Json no_plugins = flow("F1", {});
    no_plugins.erase("flowPlugins");
    Json no_edges = flow("F1", {});
    no_edges["flowEdges"] = "x";
    no_edges.erase("flowPlugins");
    Json no_version = plugin("a", "reportsDetails");
    no_version["version"] = " ";
    // A name of ".." joins onto the community folder and steps out of it, giving
    // FlowPlugins/1.0.0/index.js, where no script exists.
    Json dot_dot = plugin("a", "..");
    Json slash = plugin("a", "tools/reportsDetails");  // would find the flat layout
    const std::vector<Case> cases = {
        {"missing flow", Json::array(), "Flow does not exist: F1"},
        {"edges not an array", Json::array({no_edges}), "Flow F1 is missing flowEdges array"},
        {"plugins missing", Json::array({no_plugins}), "Flow F1 is missing flowPlugins array"},
        {"goToFlow without flowId", Json::array({flow("F1", {go_to("g", {{"flowId", " "}})})}),
         "goToFlow plugin F1::g is missing inputsDB.flowId"},
        {"sub-flow missing", Json::array({flow("F1", {go_to("g", {{"flowId", "F2"}})})}),
         "Flow does not exist: F2"},
        {"blank version", Json::array({flow("F1", {no_version})}),
         "Flow plugin is missing pluginName or version"},
        {"no script", Json::array({flow("F1", {plugin("a", "nowhere")})}),
         "Plugin does not exist: " + community + "/nowhere/1.0.0/index.js"},
        {"name with a separator", Json::array({flow("F1", {slash})}),
         "Plugin does not exist: " + community + "/tools/reportsDetails/1.0.0/index.js"},
        {"name ..", Json::array({flow("F1", {dot_dot})}),
         "Plugin does not exist: " + (plugins_dir(paths) / "FlowPlugins").string() +
             "/1.0.0/index.js"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed_flows(c.flows);
        // With no flows, the store is left with an empty FlowsJSONDB, so F1 is not found.
        if (c.flows.empty()) server.seed_store(Json{{"FlowsJSONDB", Json::object()}});
        details_asked = 0;
        auto loaded = load_counting(Json{{"flowId", "F1"}});
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
        // Each failure ends the whole load before any plugin's details are asked for.
        EXPECT_EQ(details_asked, 0);
    }

    seed_flows(Json::array({flow("F1", {plugin("a", "reportsDetails")})}));
    // A failing details call ends the load, and its text comes back unchanged.
    auto failed =
        get_flow_plugins(connection, config, paths, Json{{"flowId", "F1"}},
                         [](const Json&) { return Result<Json>(make_error("no runner")); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no runner");
}

TEST_F(FlowLoading, BlankFlowIdGivesTheEmptyHandlerWithoutARequest) {
    // An absent flowId, one of only blanks and a non-string one all give the empty handler with no
    // server request.
    for (const Json& settings : {Json::object(), Json{{"flowId", " \t"}}, Json{{"flowId", 3}}}) {
        auto loaded = load_counting(settings);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(*loaded, default_flow_plugin_handler());
    }
    EXPECT_EQ(json_dump_compact(default_flow_plugin_handler()),
              R"({"flowPluginStates":[],"flowEdges":[]})");
    EXPECT_TRUE(server.requests().empty());
}

// Runs `body` on a thread with a small stack, as a deep recursion would overflow it.
void run_on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB is far below a usual main thread stack, so a load that recursed once per flow would
    // overflow here.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer pthread_create needs. The
    // body stays alive because the thread is joined before this function returns.
    auto call = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(FlowLoading, LongChainOfFlowsEndsAtItsBrokenLastLinkWithoutExhaustingTheStack) {
    constexpr int kFlows = 2000;
    Json docs = Json::object();
    for (int i = 0; i < kFlows; ++i) {
        const std::string id = "F" + std::to_string(i);
        // Each flow's only plugin leads to the next one. The last has an empty inputsDB, so the
        // chain ends in an error at F1999.
        Json next = i + 1 < kFlows ? Json{{"flowId", "F" + std::to_string(i + 1)}} : Json::object();
        docs[id] = flow(id, {go_to("g", next)});
    }
    server.seed_store(Json{{"FlowsJSONDB", docs}});
    std::optional<Result<Json>> loaded;
    // loaded stays empty only if the thread never ran the body.
    run_on_small_stack([&] { loaded.emplace(load_counting(Json{{"flowId", "F0"}})); });
    ASSERT_TRUE(loaded);
    ASSERT_FALSE(loaded->ok());
    EXPECT_EQ(loaded->error(), "goToFlow plugin F1999::g is missing inputsDB.flowId");
    EXPECT_EQ(details_asked, 0);
    // All 2000 flows are fetched, each once, before the broken link at the end stops the load.
    EXPECT_EQ(flow_requests().size(), static_cast<size_t>(kFlows));
}

}  // namespace
}  // namespace vornu
