/*
 * Follows output 1 through disabled flow plugins to find a loop, and formats such a loop for the
 * log.
 */
#include "node/workers/flows/flow_disabled_plugins.h"

#include "core/json_access.h"
#include "node/workers/flows/worker_flow_helpers.h"

namespace vornu {
namespace {

// Where output 1 of the state leads.
std::optional<Json> output_one_target(const Json& state, const Json& states, const Json& edges) {
    // A copy of the state gets a single successful run on output 1, so the usual next-plugin
    // lookup answers where output 1 leads.
    Json probe = state.is_object() ? state : Json::object();
    probe["runs"] = Json::array({Json{{"successTime", 1}, {"outputNumber", 1}}});
    return find_next_flow_plugin_state(probe, states, edges);
}

std::string plugin_label(const Json& state) {
    std::string name = json_get_string(state, "name");
    if (name.empty()) name = json_get_string(state, "pluginName");
    return name + " (" + json_get_string(state, "id") + ")";
}

}  // namespace

bool is_flow_plugin_enabled(const Json& state) {
    if (!state.is_object()) return true;
    const auto it = state.find("fpEnabled");
    if (it == state.end()) return true;
    // A present key counts as enabled only when it is the boolean true; the string "true" or the
    // number 1 count as disabled.
    return it->is_boolean() && it->get<bool>();
}

std::optional<std::vector<Json>> disabled_flow_cycle(const Json& disabled, const Json& states,
                                                     const Json& edges) {
    // Each visited state is kept; the walk ends at an enabled plugin, at no target, or when a
    // target's id repeats, returning the states from that repeat on. Example: D1 -> D2 -> D3 -> D2
    // returns [D2, D3].
    std::vector<Json> passed{disabled};
    for (;;) {
        auto next = output_one_target(passed.back(), states, edges);
        if (!next || is_flow_plugin_enabled(*next)) return std::nullopt;
        const std::string id = json_get_string(*next, "id");
        for (size_t i = 0; i < passed.size(); ++i) {
            if (json_get_string(passed[i], "id") == id)
                return std::vector<Json>(passed.begin() + static_cast<std::ptrdiff_t>(i),
                                         passed.end());
        }
        passed.push_back(std::move(*next));
    }
}

std::string disabled_flow_cycle_text(const std::vector<Json>& cycle) {
    std::string text = "Disabled plugins form a cycle through output 1, the flow cannot leave it: ";
    for (const Json& state : cycle)
        text += plugin_label(state) + " -> ";
    // The first label is repeated at the end to close the loop; an empty cycle gets only the lead
    // text.
    if (!cycle.empty()) text += plugin_label(cycle.front());
    return text;
}

}  // namespace vornu
