/*
 * Collects a flow and every flow its goToFlow plugins lead to into one handler. open_flow reads
 * one flow record, prefixes its plugin and edge ids with the flow key and appends the edges to the
 * shared FlowLoaderState. load_flow_with_subflows walks the opened flows' plugins with a stack of
 * FlowFrame, tags each plugin with its flow and opens goToFlow targets as it meets them.
 * get_flow_plugins then resolves each collected plugin's script folder, merges in the details its
 * script reports, and appends linking edges from goToFlow plugins to their targets. The first
 * failure in any step ends the whole load with its error text.
 */
#include "node/workers/flows/get_flow_plugins.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json_access.h"
#include "core/norm_join_path.h"
#include "core/plugin_file_resolution.h"
#include "core/random_source.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"
#include "node/plugins/runner.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// True for an empty text and for one made only of Unicode spaces, so an id of spaces counts as no
// id.
bool blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// The text at a JSON pointer, or nothing when it is missing or not a text.
std::optional<std::string> text_at(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    if (!value.contains(at)) return std::nullopt;
    const Json& found = value.at(at);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
}

// One flow whose plugins are being collected. clang-tidy reports its implicit
// (noexcept) move through the JSON library's internals; that move does not throw.
struct FlowFrame {  // NOLINT(bugprone-exception-escape)
    // The flow's plugins with rewritten ids; entries before `next` have already been moved out
    // into the loader state.
    Json plugins;
    // Index of the next plugin to collect; the frame is popped once it reaches the plugin count.
    size_t next = 0;
    // The flow's "_id", or the requested id when the record has none; it prefixes every id of the
    // flow and becomes each plugin's "flowId".
    std::string key;
    std::string name;
    bool isInitFlow = false;
};

// Requests flow `id` and appends its edges; its rewritten plugins are left in
// the frame for the walk. Nothing when the id is blank or already requested.
Result<std::optional<FlowFrame>> open_flow(const std::string& id, FlowLoaderState& state,
                                           bool isInitFlow, const ServerConnection& connection,
                                           const NodeConfig& config) {
    if (blank(id)) return std::optional<FlowFrame>();
    // The id is marked requested before the read, so a failed read still counts as requested;
    // asking again for the same text returns no frame, which ends goToFlow chains that lead back
    // to an earlier flow.
    if (!state.requested.insert(id).second) return std::optional<FlowFrame>();
    Json flow = crud_trans_dbn(connection, config, "FlowsJSONDB", "getById", id, Json::object());
    // Any non-object reply, null included, counts as a missing flow.
    if (!flow.is_object()) return make_error(fmt::format("Flow does not exist: {}", id));

    FlowFrame frame;
    frame.key = json_get_string(flow, "_id");
    if (frame.key.empty()) frame.key = id;
    frame.name = json_get_string(flow, "name");
    frame.isInitFlow = isInitFlow;
    // Both arrays must be present; edges are checked first, so a record missing both reports
    // flowEdges.
    auto edges_it = flow.find("flowEdges");
    if (edges_it == flow.end() || !edges_it->is_array()) {
        return make_error(fmt::format("Flow {} is missing {} array", frame.key, "flowEdges"));
    }
    auto plugins_it = flow.find("flowPlugins");
    if (plugins_it == flow.end() || !plugins_it->is_array()) {
        return make_error(fmt::format("Flow {} is missing {} array", frame.key, "flowPlugins"));
    }
    Json edges = std::move(*edges_it);
    frame.plugins = std::move(*plugins_it);

    // Each plugin id becomes "<key>::<old id>" and every edge end naming the old id is renamed
    // with it; e.g. key "f1" with plugins "a" and "b" turns an edge a→b into f1::a→f1::b. Edge
    // ends that name no plugin keep their text.
    for (Json& plugin : frame.plugins) {
        const std::string old_id = json_get_string(plugin, "id");
        const std::string new_id = frame.key + "::" + old_id;
        json_set(plugin, "id", new_id);
        for (Json& edge : edges) {
            if (json_get_string(edge, "source") == old_id) json_set(edge, "source", new_id);
            if (json_get_string(edge, "target") == old_id) json_set(edge, "target", new_id);
        }
    }
    // Edge ids get the same prefix, and the edges join the shared list in the record's order.
    for (Json& edge : edges) {
        json_set(edge, "id", frame.key + "::" + json_get_string(edge, "id"));
        state.edges.push_back(std::move(edge));
    }
    return std::optional<FlowFrame>(std::move(frame));
}

// Where the plugin's script lies: its category folder ("" when the script
// lies directly under the repository folder), or the loader's error.
Result<std::string> plugin_category(const fs::path& plugins_folder, const Json& plugin) {
    // Only the exact text "Local" selects the local plugins folder; any other repo, or none, uses
    // the community folder.
    const bool local = json_get_string(plugin, "sourceRepo") == "Local";
    const std::string name = json_get_string(plugin, "pluginName");
    const std::string version = json_get_string(plugin, "version");
    if (blank(name) || blank(version)) {
        return make_error("Flow plugin is missing pluginName or version");
    }
    const fs::path base = plugins_folder / "FlowPlugins" /
                          (local ? kLocalFlowPluginsFolder : kCommunityFlowPluginsFolder);
    // The joined path serves only the error texts.
    const std::string flat = norm_join_path({path_text(base), name, version, "index.js"});
    // Names come from the server: one that is not a plain segment could
    // reach outside the plugins folder, so it is not found.
    if (!is_plain_path_segment(name) || !is_plain_path_segment(version)) {
        return make_error(fmt::format("Plugin does not exist: {}", flat));
    }
    // A category folder found by find_flow_plugin_category wins; only then is the flat layout
    // base/name/version/index.js tried, and an error reading its status counts as not found.
    if (auto category = find_flow_plugin_category(base, name, version)) return *category;
    std::error_code ec;
    if (fs::is_regular_file(fs::status(base / name / version / "index.js", ec)) && !ec) {
        return std::string();
    }
    return make_error(fmt::format("Plugin does not exist: {}", flat));
}

// Seven characters, each drawn separately by random_index from the 62 letters and digits; unlike
// loaded edges, the id carries no flow prefix.
std::string random_edge_id() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    for (int i = 0; i < 7; ++i)
        id += kAlphabet[random_index(kAlphabet.size())];
    return id;
}

// The edges that join each "goToFlow" plugin to the plugin where its target
// flow goes on; a target that does not exist gets none.
Json linking_edges(const Json& plugins) {
    Json edges = Json::array();
    for (const Json& from : plugins) {
        // Only goToFlow plugins whose inputsDB.flowId is a non-empty text produce an edge; a
        // missing or non-text value counts as empty.
        if (json_get_string(from, "pluginName") != "goToFlow") continue;
        const std::string flow = text_at(from, "/inputsDB/flowId").value_or("");
        if (flow.empty()) continue;
        const std::string plugin = text_at(from, "/inputsDB/pluginId").value_or("");
        // The target is looked up in its prefixed form, e.g. flowId "f2" and pluginId "p3" look
        // for the plugin "f2::p3"; a missing pluginId or "start" means the target flow's start
        // plugin instead.
        const std::string target_id = flow + "::" + plugin;
        const bool to_start = plugin.empty() || plugin == "start";
        for (const Json& to : plugins) {
            // Plugins are matched by the "flowId" the load gave them, the target flow's key, so
            // the inputsDB flowId has to equal that key.
            if (json_get_string(to, "flowId") != flow) continue;
            const bool match = to_start ? json_get_string(to, "pType") == "start"
                                        : json_get_string(to, "id") == target_id;
            if (!match) continue;
            Json edge = Json::object();
            edge["source"] = json_get_string(from, "id");
            // The edge leaves the goToFlow plugin's handle "1", the text
            // find_next_flow_plugin_state compares with a run's outputNumber.
            edge["sourceHandle"] = "1";
            edge["target"] = json_get_string(to, "id");
            edge["targetHandle"] = nullptr;
            edge["id"] = random_edge_id();
            edge["animated"] = true;
            edge["type"] = "smoothstep";
            edges.push_back(std::move(edge));
            // Only the first matching plugin in load order gets an edge.
            break;
        }
    }
    return edges;
}

}  // namespace

Json default_flow_plugin_handler() {
    Json handler = Json::object();
    handler["flowPluginStates"] = Json::array();
    handler["flowEdges"] = Json::array();
    return handler;
}

Status load_flow_with_subflows(const std::string& flowId, FlowLoaderState& state, bool isInitFlow,
                               const ServerConnection& connection, const NodeConfig& config) {
    // Flow keys of the collected plugins: a goToFlow plugin whose target
    // already has plugins starts no load.
    std::unordered_set<std::string> collected_flows;
    // Seeded from plugins already in `state`, so a call on a reused state starts no load for
    // goToFlow targets collected earlier.
    for (const Json& plugin : state.plugins)
        collected_flows.insert(json_get_string(plugin, "flowId"));

    std::vector<FlowFrame> stack;
    // A blank or already requested id leaves the stack unchanged; a failed read becomes this
    // call's error.
    auto push = [&](const std::string& id, bool init) -> Status {
        auto opened = open_flow(id, state, init, connection, config);
        if (!opened.ok()) return make_error(opened.error());
        if (*opened) stack.push_back(std::move(**opened));
        return {};
    };
    if (Status first = push(flowId, isInitFlow); !first.ok()) return first;

    while (!stack.empty()) {
        FlowFrame& frame = stack.back();
        // An exhausted frame is popped and the walk goes on with the flow below it.
        if (frame.next >= frame.plugins.size()) {
            stack.pop_back();
            continue;
        }
        // Each collected plugin starts with no runs and an empty categoryFolder, and carries its
        // flow key, flow name and whether it belongs to the initial flow (false for every
        // sub-flow).
        Json plugin = std::move(frame.plugins[frame.next++]);
        json_set(plugin, "runs", Json::array());
        json_set(plugin, "categoryFolder", "");
        json_set(plugin, "flowId", frame.key);
        json_set(plugin, "isInitFlow", frame.isInitFlow);
        json_set(plugin, "flowName", frame.name);
        std::optional<std::string> target;
        if (json_get_string(plugin, "pluginName") == "goToFlow") {
            target = text_at(plugin, "/inputsDB/flowId");
            // A goToFlow plugin without a non-blank text target fails the whole load; plugins
            // collected so far stay in `state`.
            if (!target || blank(*target)) {
                return make_error(fmt::format("goToFlow plugin {} is missing inputsDB.flowId",
                                              json_get_string(plugin, "id")));
            }
        }
        collected_flows.insert(frame.key);
        state.plugins.push_back(std::move(plugin));
        // `frame` may move once another flow is pushed.
        if (target && !collected_flows.count(*target)) {
            // The target's frame goes on top, so its plugins follow this goToFlow plugin directly;
            // e.g. flow A [a1, go→B, a3] with B [b1] collects a1, go, b1, a3.
            if (Status sub = push(*target, false); !sub.ok()) return sub;
        }
    }
    return {};
}

Result<Json> get_flow_plugins(const ServerConnection& connection, const NodeConfig& config,
                              const RuntimePaths& paths, const Json& librarySettings,
                              const FlowPluginDetailsSource& details) {
    const std::string flowId = json_get_string(librarySettings, "flowId");
    if (blank(flowId)) return default_flow_plugin_handler();

    FlowLoaderState state;
    // The requested flow is the initial one, so only its start plugins count as the item's
    // starting point.
    if (Status loaded = load_flow_with_subflows(flowId, state, true, connection, config);
        !loaded.ok()) {
        return make_error(loaded.error());
    }

    const fs::path plugins_folder = plugins_dir(paths);
    for (Json& plugin : state.plugins) {
        auto category = plugin_category(plugins_folder, plugin);
        if (!category.ok()) return make_error(category.error());
        // The details source sees a copy with the resolved categoryFolder, while `plugin` keeps
        // the loader's fields.
        Json copy = plugin;
        json_set(copy, "categoryFolder", *category);
        auto reported = details(copy);
        if (!reported.ok()) return make_error(reported.error());
        // A non-object report becomes an empty object; the plugin's own fields are then merged
        // into it by json_extend_object.
        Json merged = reported->is_object() ? std::move(*reported) : Json::object();
        json_extend_object(merged, std::move(copy));
        // categoryFolder is set again after the merge, so the handler holds the resolved folder.
        json_set(merged, "categoryFolder", *category);
        plugin = std::move(merged);
    }

    Json handler = Json::object();
    handler["flowPluginStates"] = std::move(state.plugins);
    handler["flowEdges"] = std::move(state.edges);
    // Linking edges are computed from the finished plugin list and follow all loaded edges.
    for (Json& edge : linking_edges(handler["flowPluginStates"])) {
        handler["flowEdges"].push_back(std::move(edge));
    }
    return handler;
}

Result<Json> get_flow_plugins(const ServerConnection& connection, const NodeConfig& config,
                              const RuntimePaths& paths, const Json& librarySettings,
                              const BridgeCancelCheck& cancelled) {
    // The lambda holds `paths` and `cancelled` by reference; the other overload calls it only
    // during its own run and keeps no copy.
    return get_flow_plugins(connection, config, paths, librarySettings, [&](const Json& plugin) {
        return get_flow_plugin_details(paths, plugin, cancelled);
    });
}

}  // namespace vornu
