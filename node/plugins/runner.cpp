#include "node/plugins/runner.h"

#include <cmath>

#include "core/config/env_config.h"
#include "core/install_plugin_deps_utils.h"
#include "core/interfaces/inode.h"
#include "core/logger.h"
#include "core/plugin_file_resolution.h"
#include "core/plugin_inputs.h"
#include "core/utf8.h"
#include "node/plugins/download_plugins.h"

namespace vornu {
namespace {

Json plugins_root_text(const RuntimePaths& paths) {
    return plugin_path_text(plugins_dir(paths));
}

Json classic_plugin_path(const RuntimePaths& paths, const Json& plugin) {
    return plugin_path_json(resolve_classic_plugin_path(plugins_dir(paths), plugin));
}

Json run_classic_other_args(const RuntimePaths& paths, const ClassicPluginRunArgs& args) {
    IpluginCallArgs call;
    call.handbrakePath = args.handbrakePath;
    call.ffmpegPath = args.ffmpegPath;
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

BridgeRunnerSpec PLUGIN_RUNNER_SPEC(const RuntimePaths& paths) {
    BridgeRunnerSpec spec;
    spec.runner_folder = "plugin-runner";
    spec.script = "run-plugin.js";
    spec.label = "Plugin runner";
    spec.working_folder = paths.appRootDir;
    spec.executable = paths.runtimeExePath;
    return spec;
}

Json build_plugin_config_object(const NodeConfig& config, const std::string& serverURL,
                                const std::string& apiKey) {
    Json translators = Json::array();
    for (const IpathTranslators& translator : config.pathTranslators)
        translators.push_back(serialize_path_translator(translator));
    Json object = Json::object();
    object["nodeID"] = config.nodeID;
    object["nodeName"] = config.nodeName;
    object["serverURL"] = serverURL;
    object["serverIP"] = config.serverIP;
    object["serverPort"] = config.serverPort;
    object["handbrakePath"] = config.handbrakePath;
    object["ffmpegPath"] = config.ffmpegPath;
    object["mkvpropeditPath"] = config.mkvpropeditPath;
    object["pathTranslators"] = std::move(translators);
    object["nodeType"] = config.nodeType;
    object["unmappedNodeCache"] = config.unmappedNodeCache;
    object["logLevel"] = config.logLevel;
    object["priority"] = std::isfinite(config.priority) ? Json(config.priority) : Json(nullptr);
    object["cronPluginUpdate"] = config.cronPluginUpdate;
    object["apiKey"] = apiKey;
    object["maxLogSizeMB"] = config.maxLogSizeMB;
    object["pollInterval"] = config.pollInterval;
    object["startPaused"] = config.startPaused;
    object["platform_arch_isdocker"] = get_platform_arch_isdocker();
    return object;
}

std::vector<std::string> collect_json_strings(const Json& values) {
    std::vector<std::string> texts;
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

Result<ClassicPluginDetails> get_classic_plugin_details(const RuntimePaths& paths,
                                                        const Json& plugin,
                                                        const BridgeCancelCheck& cancelled) {
    BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    spec.timeout = PLUGIN_DETAILS_TIMEOUT;
    auto reply = call_plugin_runner_bridge(spec, build_classic_details_request(paths, plugin), {},
                                           cancelled);
    if (!reply) return make_error(reply.error());
    ClassicPluginDetails out;
    if (reply->is_object() && reply->contains("details")) out.details = (*reply)["details"];
    out.pluginInputs = read_classic_plugin_inputs(out.details, plugin);
    if (reply->is_object() && reply->contains("dependencies"))
        out.dependencies = collect_json_strings((*reply)["dependencies"]);
    return out;
}

Status install_classic_plugin_dependencies(const RuntimePaths& paths,
                                           const std::vector<std::string>& packages) {
    const Logger logger = new_logger_from_config_file(paths.logFile, paths.configFile);
    return install_plugin_deps(paths.appRootDir, plugins_dir(paths), packages, logger);
}

Result<Json> run_classic_plugin(const RuntimePaths& paths, const ClassicPluginRunArgs& args) {
    return call_plugin_runner_bridge(PLUGIN_RUNNER_SPEC(paths),
                                     build_run_classic_request(paths, args), {}, args.cancelled);
}

}  // namespace vornu
