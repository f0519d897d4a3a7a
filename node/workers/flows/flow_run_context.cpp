/*
 * Builds the record handed to each flow plugin run, formats the "[Step W03]" announcement line,
 * gathers statistic update lines into a caller's buffer, and turns values into job log text. Each
 * function works only from its arguments apart from the server calls made by the statistics
 * update. The text helpers catch serialisation exceptions and return a fallback instead of
 * throwing.
 */
#include "node/workers/flows/flow_run_context.h"

#include <fmt/format.h>

#include "core/config/runtime_paths.h"
#include "core/json_access.h"
#include "node/workers/records/update_statistics.h"

namespace vornu {

// The plugin configuration is written twice: at "config" and inside "configVars" as {"config":
// ...}.
Json build_flow_run_context(const FlowRunContextValues& v) {
    Json context = Json::object();
    context["inputFileObj"] = v.inputFileObj;
    context["librarySettings"] = v.librarySettings;
    context["inputs"] = v.inputs;
    context["userVariables"] = v.userVariables;
    context["workDir"] = v.workDir;
    // The node runs on Linux only.
    context["platform"] = "linux";
    // A constant, not read from the host.
    context["arch"] = "x64";
    context["handbrakePath"] = v.handbrakePath;
    context["ffmpegPath"] = v.ffmpegPath;
    context["mkvpropeditPath"] = v.mkvpropeditPath;
    context["originalLibraryFile"] = v.originalLibraryFile;
    // An empty hardware type is sent as "-".
    context["nodeHardwareType"] = v.nodeHardwareType.empty() ? "-" : v.nodeHardwareType;
    context["nodeTags"] = v.nodeTags;
    context["workerType"] = v.workerType;
    context["config"] = v.config;
    context["job"] = v.job;
    context["isAutomation"] = v.isAutomation;
    // Computed on every call rather than taken from the values.
    context["platform_arch_isdocker"] = get_platform_arch_isdocker();
    context["variables"] = v.variables;
    context["thisPlugin"] = v.thisPlugin;
    context["lastSuccesfulPlugin"] = v.lastSuccesfulPlugin;
    // Only null becomes {}. Any other value, including an empty string, passes through.
    context["lastSuccessfulRun"] =
        v.lastSuccessfulRun.is_null() ? Json::object() : v.lastSuccessfulRun;
    context["logFullCliOutput"] = v.logFullCliOutput;
    Json configVars = Json::object();
    configVars["config"] = v.config;
    context["configVars"] = std::move(configVars);
    return context;
}

// A plugin counts as disabled only when "fpEnabled" is the boolean false. A missing or non-boolean
// value reads as running. Example: turn 3, flowName "F", fpEnabled false, sourceRepo "Community",
// version "1.0.0", pluginName "p", name "n" gives "[Step W03] [C3] [F] [-warning-] Disabled
// Community plugin: 1.0.0: p: n ".
std::string flow_plugin_step_line(const Json& state, uint64_t turn) {
    const bool disabled = state.is_object() && state.contains("fpEnabled") &&
                          state["fpEnabled"].is_boolean() && !state["fpEnabled"].get<bool>();
    const std::string plugin_part =
        fmt::format("{} {} plugin: {}: {}: {} ", disabled ? "[-warning-] Disabled" : "Running",
                    json_get_string(state, "sourceRepo"), json_get_string(state, "version"),
                    json_get_string(state, "pluginName"), json_get_string(state, "name"));
    return fmt::format("[Step W03] [C{}] [{}] {}", turn, json_get_string(state, "flowName"),
                       plugin_part);
}

void add_flow_statistic(const ServerConnection& connection, const NodeConfig& config,
                        const std::string& libraryId, const std::string& name, double amount,
                        std::string& buffer) {
    // Each returned line is appended followed by a newline. An empty list leaves the buffer as it
    // was.
    for (const std::string& line :
         update_statistics_lines(connection, config, libraryId, name, amount)) {
        buffer += line;
        buffer += '\n';
    }
}

std::optional<std::string> plugin_inputs_text(const Json& inputs) {
    try {
        return json_dump_pretty(inputs);
    } catch (const std::exception&) {
        // Any exception from the dump turns into none, so the caller can leave the inputs out of
        // the log.
        return std::nullopt;
    }
}

std::string scan_types_text(const IscanTypes& types) {
    Json object = Json::object();
    object["exifToolScan"] = types.exifToolScan;
    object["mediaInfoScan"] = types.mediaInfoScan;
    object["closedCaptionScan"] = types.closedCaptionScan;
    return json_dump_pretty(object);
}

std::string value_to_json_or_empty(const Json& value) {
    try {
        return json_dump_compact(value);
    } catch (const std::exception&) {
        // If the value cannot be dumped, the text is "{}".
        return "{}";
    }
}

std::optional<Json> json_truthy(const std::optional<Json>& value) {
    // Every list and object counts as true, the empty ones too.
    if (value && json_truthy(*value)) return value;
    return std::nullopt;
}

}  // namespace vornu
