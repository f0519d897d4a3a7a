/*
 * Builds JSON requests for the plugin runner and sends those for classic details, classic runs and
 * flow details; flow run requests are only built here. Every request carries its mode and the
 * plugins root, plus a plugin path resolved from the plugin record against plugins_dir(paths).
 * Classic and flow runs carry an otherArgs object serialised from IpluginCallArgs, holding tool
 * paths, config vars and an extra map. Both details calls replace the runner spec's timeout with
 * PLUGIN_DETAILS_TIMEOUT, while a classic run keeps the spec's own. build_plugin_config_object
 * produces the configuration plugins see, and a flow run falls back to it when its args carry no
 * config.
 */
#include "node/plugins/runner.h"

#include "core/config/env_config.h"
#include "core/install_plugin_deps_utils.h"
#include "core/interfaces/path_translator_record.h"
#include "core/logger.h"
#include "core/plugin_file_resolution.h"
#include "core/plugin_inputs.h"
#include "core/utf8.h"
#include "node/configs/node_config_json.h"
#include "node/plugins/download_plugins.h"

namespace vornu {
namespace {

Json plugins_root_text(const RuntimePaths& paths) {
    return path_text(plugins_dir(paths));
}

Json classic_plugin_path(const RuntimePaths& paths, const Json& plugin) {
    return plugin_path_json(resolve_classic_plugin_path(plugins_dir(paths), plugin));
}

Json flow_plugin_path(const RuntimePaths& paths, const Json& flowPlugin) {
    return plugin_path_json(resolve_flow_plugin_path(plugins_dir(paths), flowPlugin));
}

// The args with the plugin's input values merged under "inputs": values
// already in the args win over defaults and saved values.
Json flow_plugin_args(const Json& flowPlugin, const Json& args) {
    // Inputs are read from the plugin record first. If args is not an object, the rest of args is
    // discarded and only the inputs are returned.
    Json inputs = read_plugin_inputs(flowPlugin);
    if (!args.is_object()) {
        Json only = Json::object();
        only["inputs"] = std::move(inputs);
        return only;
    }
    Json merged = args;
    // Example: given {"a":2} over read inputs {"a":1,"b":3}, the result is {"a":2,"b":3}. An args
    // "inputs" that is not an object is ignored and then overwritten by the read inputs.
    if (const auto given = merged.find("inputs"); given != merged.end() && given->is_object()) {
        // Read inputs that are not an object are dropped, and only the given values are kept.
        if (!inputs.is_object()) inputs = Json::object();
        for (const auto& [key, value] : given->items())
            inputs[key] = value;
    }
    merged["inputs"] = std::move(inputs);
    return merged;
}

Json run_classic_other_args(const RuntimePaths& paths, const ClassicPluginRunArgs& args) {
    IpluginCallArgs call;
    call.handbrakePath = args.handbrakePath;
    call.ffmpegPath = args.ffmpegPath;
    // Classic runs receive the environment configuration, or an empty one, as config vars. Flow
    // runs instead receive the chosen plugin configuration object.
    call.configVars = IconfigVars{env_config_or_empty()};
    Json& extra = call.extra;
    extra["homePath"] = to_utf8_lossy(paths.dataDir);
    extra["mkvpropeditPath"] = args.mkvpropeditPath;
    extra["originalLibraryFile"] = args.originalLibraryFile;
    extra["nodeHardwareType"] = args.nodeHardwareType;
    extra["pluginCycle"] = args.pluginCycle;
    extra["workerType"] = args.workerType;
    extra["version"] = app_version();
    extra["platform_arch_isdocker"] = get_platform_arch_isdocker();
    extra["cacheFilePath"] = args.cacheFilePath;
    extra["job"] = args.job;
    return serialize_plugin_call_args(call);
}

}  // namespace

Json build_plugin_config_object(const NodeConfig& config, const std::string& serverURL,
                                const std::string& apiKey) {
    Json written = serialize_node_config(config);
    Json object = Json::object();
    for (auto& [key, value] : written.items()) {
        // The two scanner tool paths are dropped. Every other key is copied in the order items()
        // yields them, and values are moved out of the temporary.
        if (key == "ccextractorPath" || key == "ffprobePath") continue;
        object[key] = std::move(value);
    }
    // These keys are set after copying, so they replace any same-named keys from the serialised
    // configuration.
    object["serverURL"] = serverURL;
    object["apiKey"] = apiKey;
    object["platform_arch_isdocker"] = get_platform_arch_isdocker();
    return object;
}

std::vector<std::string> collect_json_strings(const Json& values) {
    std::vector<std::string> texts;
    // A non-array gives an empty list, and non-string elements are skipped.
    if (!values.is_array()) return texts;
    for (const Json& value : values)
        if (value.is_string()) texts.push_back(value.get<std::string>());
    return texts;
}

Json build_classic_details_request(const RuntimePaths& paths, const Json& plugin) {
    Json request = Json::object();
    request["mode"] = "plugin.classicDetails";
    request["pluginsRoot"] = plugins_root_text(paths);
    request["plugin"] = plugin;
    request["pluginPath"] = classic_plugin_path(paths, plugin);
    return request;
}

Json build_run_classic_request(const RuntimePaths& paths, const ClassicPluginRunArgs& args) {
    Json request = Json::object();
    request["mode"] = "plugin.runClassic";
    request["pluginsRoot"] = plugins_root_text(paths);
    request["plugin"] = args.plugin;
    request["pluginPath"] = classic_plugin_path(paths, args.plugin);
    request["file"] = args.file;
    request["librarySettings"] = args.librarySettings;
    request["otherArgs"] = run_classic_other_args(paths, args);
    request["pluginInputs"] = args.pluginInputs;
    return request;
}

PrestartedRunner start_plugin_runner_early(const RuntimePaths& paths) {
    return start_runner_early(PLUGIN_RUNNER_SPEC(paths));
}

Result<ClassicPluginDetails> get_classic_plugin_details(const RuntimePaths& paths,
                                                        const Json& plugin,
                                                        const BridgeCancelCheck& cancelled,
                                                        PrestartedRunner prestarted) {
    BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    spec.timeout = PLUGIN_DETAILS_TIMEOUT;
    BridgeProcessOptions options;
    options.cancelled = cancelled;
    auto reply =
        run_runner_request(spec, json_dump_compact(build_classic_details_request(paths, plugin)),
                           options, std::move(prestarted));
    if (!reply) return make_error(reply.error());
    ClassicPluginDetails out;
    // details stays a default Json when the reply lacks it, and read_classic_plugin_inputs is
    // called with that value.
    if (reply->is_object() && reply->contains("details")) out.details = (*reply)["details"];
    out.pluginInputs = read_classic_plugin_inputs(out.details, plugin);
    if (reply->is_object() && reply->contains("dependencies"))
        out.dependencies = collect_json_strings((*reply)["dependencies"]);
    return out;
}

Status install_classic_plugin_dependencies(const RuntimePaths& paths,
                                           const std::vector<std::string>& packages) {
    // A new logger is built from the log and config files on each call instead of being passed in.
    const Logger logger = new_logger_from_config_file(paths.logFile, paths.configFile);
    return install_plugin_deps(paths.appRootDir, plugins_dir(paths), packages, logger);
}

Result<Json> run_classic_plugin(const RuntimePaths& paths, const ClassicPluginRunArgs& args,
                                PrestartedRunner prestarted) {
    BridgeProcessOptions options;
    options.cancelled = args.cancelled;
    // The spec's timeout is not overridden here, unlike in the details calls.
    return run_runner_request(PLUGIN_RUNNER_SPEC(paths),
                              json_dump_compact(build_run_classic_request(paths, args)), options,
                              std::move(prestarted));
}

Json build_flow_details_request(const RuntimePaths& paths, const Json& flowPlugin) {
    Json request = Json::object();
    request["mode"] = "plugin.details";
    request["pluginsRoot"] = plugins_root_text(paths);
    request["flowPlugin"] = flowPlugin;
    request["pluginPath"] = flow_plugin_path(paths, flowPlugin);
    return request;
}

Result<Json> get_flow_plugin_details(const RuntimePaths& paths, const Json& flowPlugin,
                                     const BridgeCancelCheck& cancelled) {
    BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    spec.timeout = PLUGIN_DETAILS_TIMEOUT;
    return call_plugin_runner_bridge(spec, build_flow_details_request(paths, flowPlugin), {},
                                     cancelled);
}

FlowRunRequest build_run_flow_request(const RuntimePaths& paths, const NodeConfig& config,
                                      const FlowPluginRunArgs& args) {
    // The args' "config" is used only when it is an object. For example, {"config":"x"} falls back
    // to the configuration built from the node config with the connection's URL and API key.
    Json chosen =
        args.args.is_object() && args.args.contains("config") && args.args["config"].is_object()
            ? args.args["config"]
            : build_plugin_config_object(config, args.connection.url, args.connection.apiKey);

    IpluginCallArgs call;
    call.handbrakePath = args.handbrakePath;
    call.ffmpegPath = args.ffmpegPath;
    // The same chosen object goes into configVars and extra "config", and it is returned as
    // plugin_config.
    call.configVars = IconfigVars{chosen};
    Json& extra = call.extra;
    extra["workDir"] = args.workDir;
    extra["workerID"] = args.workerID;
    extra["mkvpropeditPath"] = args.mkvpropeditPath;
    extra["serverURL"] = args.connection.url;
    extra["apiKey"] = args.connection.apiKey;
    extra["originalLibraryFile"] = args.originalLibraryFile;
    extra["nodeHardwareType"] = args.nodeHardwareType;
    extra["nodeTags"] = args.nodeTags;
    extra["workerType"] = args.workerType;
    extra["config"] = chosen;
    extra["job"] = args.job;
    extra["isAutomation"] = args.isAutomation;
    extra["platform_arch_isdocker"] = get_platform_arch_isdocker();
    extra["lastSuccesfulPlugin"] = args.lastSuccesfulPlugin;
    extra["lastSuccessfulRun"] = args.lastSuccessfulRun;
    extra["logFullCliOutput"] = args.logFullCliOutput;

    Json request = Json::object();
    request["mode"] = "plugin.runFlow";
    request["pluginsRoot"] = plugins_root_text(paths);
    request["flowPlugin"] = args.flowPlugin;
    // A path supplied by the caller takes precedence over resolving one from the plugin record.
    request["pluginPath"] =
        args.pluginPath ? Json(*args.pluginPath) : flow_plugin_path(paths, args.flowPlugin);
    // Values in the args' "inputs" win over the plugin's read inputs, as merged by
    // flow_plugin_args.
    request["pluginArgs"] = flow_plugin_args(args.flowPlugin, args.args);
    request["inputFileObj"] = args.inputFileObj;
    request["librarySettings"] = args.librarySettings;
    request["userVariables"] = args.userVariables;
    request["variables"] = args.variables;
    request["otherArgs"] = serialize_plugin_call_args(call);
    // chosen is moved only after it has been copied into call and extra, so those copies stay
    // intact.
    return FlowRunRequest{std::move(request), std::move(chosen)};
}

}  // namespace vornu
