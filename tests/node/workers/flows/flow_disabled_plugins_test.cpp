// Which flow plugins count as enabled, and the cycles of disabled plugins
// that output 1 can never leave.
#include "node/workers/flows/flow_disabled_plugins.h"

#include <gtest/gtest.h>

#include "core/json_access.h"

namespace vornu {
namespace {

// Builds a plugin state whose name is "N" followed by its id, so the cycle text can be checked. A
// disabled state carries fpEnabled false. An enabled one leaves the key out, which the first test
// shows counts as enabled.
Json state(const std::string& id, bool enabled = false) {
    Json s = {{"id", id}, {"name", "N" + id}};
    if (!enabled) s["fpEnabled"] = false;
    return s;
}

// The handle is text, so output "1", output "2" and any other handle stay distinct when the cycle
// search picks edges by source and handle.
Json edge(const std::string& from, const std::string& handle, const std::string& to) {
    return {{"source", from}, {"sourceHandle", handle}, {"target", to}};
}

// Gives the ids along a found cycle, or an empty list when disabled_flow_cycle returns nullopt, so
// a "no cycle" case compares equal to an empty expectation.
std::vector<std::string> ids(const std::optional<std::vector<Json>>& cycle) {
    std::vector<std::string> out;
    if (cycle)
        for (const Json& s : *cycle)
            out.push_back(json_get_string(s, "id"));
    return out;
}

// Only the JSON boolean true, or no fpEnabled key at all, enables a plugin. The integers 0 and 1,
// null and the string "true" all disable it.
TEST(FlowDisabledPlugins, OnlyTheBooleanTrueOrNoKeyEnablesAPlugin) {
    const std::pair<Json, bool> cases[] = {
        {Json::object(), true},           {{{"fpEnabled", true}}, true},
        {{{"fpEnabled", false}}, false},  {{{"fpEnabled", 0}}, false},
        {{{"fpEnabled", 1}}, false},      {{{"fpEnabled", nullptr}}, false},
        {{{"fpEnabled", "true"}}, false},
    };
    for (const auto& [s, enabled] : cases)
        EXPECT_EQ(is_flow_plugin_enabled(s), enabled) << s.dump();
}

// The expected list begins where the walk first comes back to a plugin, not at the starting
// plugin. From a, the path a -> b -> c -> b gives {b, c}.
TEST(FlowDisabledPlugins, OutputOneThroughDisabledPluginsBackToOnePassedIsACycle) {
    // All five states are disabled except "on". One enabled plugin on the path stops the walk, so
    // that case finds no cycle.
    const Json states =
        Json::array({state("a"), state("b"), state("c"), state("on", true), state("self")});
    struct Case {
        const char* name;
        std::string from;
        Json edges;
        std::vector<std::string> cycle;
    };
    // The "ghost" case lists an edge to an id with no state before the real edge a -> b. The
    // search skips that edge and still finds {a, b}.
    const Case cases[] = {
        {"two plugins", "a", Json::array({edge("a", "1", "b"), edge("b", "1", "a")}), {"a", "b"}},
        {"one plugin on itself", "self", Json::array({edge("self", "1", "self")}), {"self"}},
        {"entered further on",
         "a",
         Json::array({edge("a", "1", "b"), edge("b", "1", "c"), edge("c", "1", "b")}),
         {"b", "c"}},
        {"an enabled plugin in the way",
         "a",
         Json::array({edge("a", "1", "on"), edge("on", "1", "a")}),
         {}},
        {"only another output leads back",
         "a",
         Json::array({edge("a", "2", "b"), edge("b", "1", "a")}),
         {}},
        {"an edge to no plugin is passed over",
         "a",
         Json::array({edge("a", "1", "ghost"), edge("a", "1", "b"), edge("b", "1", "a")}),
         {"a", "b"}},
        {"output 1 leads nowhere", "a", Json::array({edge("a", "1", "b")}), {}},
    };
    for (const Case& c : cases) {
        Json from;
        // Finds the starting state by id. Every case names a state that exists, so `from` is never
        // left null.
        for (const Json& s : states)
            if (s["id"] == c.from) from = s;
        EXPECT_EQ(ids(disabled_flow_cycle(from, states, c.edges)), c.cycle) << c.name;
    }
    // The text shows each plugin as "name (id)", joins them with " -> ", and repeats the first
    // plugin at the end to close the loop.
    EXPECT_EQ(disabled_flow_cycle_text({state("a"), state("b")}),
              "Disabled plugins form a cycle through output 1, the flow cannot leave it: Na (a) "
              "-> Nb (b) -> Na (a)");
}

}  // namespace
}  // namespace vornu
