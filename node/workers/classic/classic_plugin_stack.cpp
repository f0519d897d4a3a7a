/*
 * Runs the library's classic plugin stack (pluginIDs) in order to decide how a file is transcoded.
 * run_entry reads each plugin's details, installs its dependencies, runs the plugin against a
 * working copy of the file record and turns its answer into settings. check_wanted_settings then
 * weighs a plugin's wish to process against this worker's CPU or GPU type. Each entry either ends
 * the stack or passes to the next, and an error stops the stack with the decided values cleared.
 */
#include "node/workers/classic/classic_plugin_stack.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_access.h"
#include "core/tool_paths.h"
#include "node/plugins/runner.h"
#include "node/workers/classic/gpu_encoder_family.h"
#include "node/workers/classic/plugin_answer_settings.h"

namespace vornu {
namespace {

enum class After { NextPlugin, EndStack };

// Holds references to the context and paths, so it must not outlive the settings_plugin call that
// builds it.
struct StackRun {
    const TranscodeDecisionContext& context;
    const RuntimePaths& paths;
    std::string ffmpeg_path;
    std::string handbrake_path;
    std::string mkvpropedit_path;
    Json working_file;
    ItranscodeSettingResult current;
    // The first settings a worker refused while processPluginsSequentially is false; they are
    // reported when no later plugin ends up processing the file.
    std::optional<ItranscodeSettingResult> kept;
    std::string stack_log;
    ClassicRunnersAhead ahead;  // for the first plugin's calls

    void job_log(const std::string& line) const {
        if (context.jobLog) context.jobLog(line);
    }
};

void clear_decided_values(ItranscodeSettingResult& settings) {
    settings.processFile = false;
    settings.preset.clear();
    settings.container.clear();
    settings.handbrakeMode = false;
    settings.ffmpegMode = false;
}

// A plugin that wants the file: does its encoder fit this worker?
After check_wanted_settings(StackRun& run) {
    ItranscodeSettingResult& settings = run.current;
    const TranscodeDecisionContext& context = run.context;
    const std::optional<std::string> family = find_gpu_encoder_family(settings.preset);
    // A transcodecpu worker takes a preset with no GPU encoder family and refuses one with a
    // family. A transcodegpu worker takes a family matching gpuSelect, and a CPU preset when
    // allowGpuDoCpu. Other worker types go straight to the sequential test with processFile still
    // true.
    if (context.workerType == "transcodecpu") {
        if (!family) return After::EndStack;
        settings.processFile = false;
        settings.reason = "requireGPU";
    } else if (context.workerType == "transcodegpu") {
        if (family) {
            if (preset_matches_gpu_select(settings.preset, context.gpuSelect))
                return After::EndStack;
            settings.processFile = false;
            settings.reason = "requireGPU:" + *family;
        } else {
            if (context.allowGpuDoCpu) return After::EndStack;
            settings.processFile = false;
            settings.reason = "requireCPU";
        }
    }
    const Json& library = context_record(context.librarySettings);
    // Only an explicit boolean false lets a refused plugin hand on to the next one; a missing
    // setting ends the stack on the refusal.
    const bool sequential_off = library.is_object() &&
                                library.contains("processPluginsSequentially") &&
                                library["processPluginsSequentially"].is_boolean() &&
                                !library["processPluginsSequentially"].get<bool>();
    if (!sequential_off) return After::EndStack;
    // Only the first refusal is kept, so later refusals do not replace its reason.
    if (!run.kept) run.kept = settings;
    return After::NextPlugin;
}

Result<After> run_entry(StackRun& run, const Json& entry, size_t position, size_t total) {
    run.job_log(fmt::format("Plugin: {}:  {}", json_get_string(entry, "_id"),
                            json_get_string(entry, "id")));
    run.job_log("[1/5] Reading plugin");

    const std::string raw = json_get_string(entry, "pluginRaw");
    // An "error:" text is logged, but the entry still goes on to have its details read.
    if (raw.rfind("error:", 0) == 0) {
        run.stack_log += raw + "\n";
        run.job_log(raw);
    }

    // The run call follows the details of a pre-processing plugin: unless the
    // job started its runner already, it starts while the details are read
    // (and ends unused otherwise).
    PrestartedRunner run_runner =
        run.ahead.run.empty() ? start_plugin_runner_early(run.paths) : std::move(run.ahead.run);
    auto details = get_classic_plugin_details(run.paths, entry, run.context.cancelled,
                                              std::move(run.ahead.details));
    if (!details) return make_error(details.error());
    run.job_log("[2/5] Plugin read finished");

    const Json& info = details->details;
    // A missing Stage counts as pre-processing; only a Stage that is present and not exactly
    // "Pre-processing" skips the plugin.
    if (info.is_object() && info.contains("Stage") &&
        !(info["Stage"].is_string() && info["Stage"].get<std::string>() == "Pre-processing")) {
        run.job_log("[5/5] Plugin is not Pre-processing plugin");
        return After::NextPlugin;
    }

    std::vector<std::string> packages = {kClassicPluginLoaderPackage};
    packages.insert(packages.end(), details->dependencies.begin(), details->dependencies.end());
    run.job_log("[3/5] Installing dependencies");
    if (auto installed = install_classic_plugin_dependencies(run.paths, packages); !installed)
        return make_error(installed.error());

    run.stack_log += "\nPre-processing - " + json_get_string(info, "id");
    run.job_log("[4/5] Running plugin");
    run.job_log(json_dump_compact(Json{{"pluginInputs", details->pluginInputs}}));

    ClassicPluginRunArgs args;
    args.workerType = run.context.workerType;
    args.nodeHardwareType = run.context.gpuSelect;
    args.file = run.working_file;
    args.librarySettings = context_record(run.context.librarySettings);
    args.originalLibraryFile = context_record(run.context.originalLibraryFile);
    args.job = context_record(run.context.job);
    args.cacheFilePath = run.context.cacheFilePath;
    args.ffmpegPath = run.ffmpeg_path;
    args.handbrakePath = run.handbrake_path;
    args.mkvpropeditPath = run.mkvpropedit_path;
    args.pluginCycle = run.context.pluginCycle;
    args.plugin = entry;
    args.pluginInputs = details->pluginInputs;
    args.cancelled = run.context.cancelled;
    auto answered = run_classic_plugin(run.paths, args, std::move(run_runner));
    if (!answered) return make_error(answered.error());
    const Json& answer = *answered;

    // With updateDB true, the answer's file keys overwrite those of the working copy one level
    // deep, so later plugins see the changes.
    if (answer.is_object() && json_get_bool(answer, "updateDB") && run.working_file.is_object() &&
        answer.contains("file") && answer["file"].is_object()) {
        for (const auto& [key, value] : answer["file"].items())
            run.working_file[key] = value;
    }

    run.job_log("[5/5] Running plugin finished");
    run.stack_log += "\n" + json_get_string(answer, "infoLog");

    run.current = settings_from_plugin_answer(answer);
    // The settings are built first, but a missing processFile still fails the entry, and
    // fold_failure then clears them.
    if (!answer.is_object() || !answer.contains("processFile"))
        return make_error("No processFile value returned from plugin!");
    if (run.current.error) run.stack_log += " \n☒Plugin error!";

    // A filter that declines ends the stack, and one that accepts hands on to the next plugin. A
    // non-filter that declines hands on, and one that accepts is checked against the worker.
    const bool filter = json_get_string(info, "Operation") == "Filter";
    if (!run.current.processFile) return filter ? After::EndStack : After::NextPlugin;
    if (filter) return After::NextPlugin;

    run.current.lastPluginDetails.source = json_get_string(entry, "source");
    run.current.lastPluginDetails.id = json_get_string(entry, "id");
    // Position is one-based: the second of five entries gives "2/5".
    run.current.lastPluginDetails.number = fmt::format("{}/{}", position, total);
    return check_wanted_settings(run);
}

// The error lands in both the job log and the stack log; the caller then breaks out of the loop,
// so no later plugin runs.
void fold_failure(StackRun& run, const std::string& error) {
    run.job_log("Error " + error);
    clear_decided_values(run.current);
    run.stack_log += fmt::format("☒Plugin error! {} \n", error);
    run.current.error = true;
}

}  // namespace

ClassicRunnersAhead start_classic_runners_ahead(const RuntimePaths& paths) {
    return {start_plugin_runner_early(paths), start_plugin_runner_early(paths)};
}

ItranscodeSettingResult settings_plugin(const NodeConfig& config, const RuntimePaths& paths,
                                        const TranscodeDecisionContext& context) {
    StackRun run{context, paths};
    run.ffmpeg_path = resolve_ffmpeg_path(config.ffmpegPath, paths);
    run.handbrake_path = resolve_handbrake_path(config.handbrakePath, paths);
    run.mkvpropedit_path = resolve_mkvpropedit_path(config.mkvpropeditPath, paths);
    run.working_file = context_record(context.fileRecord);
    if (context.runnersAhead != nullptr) run.ahead = std::move(*context.runnersAhead);

    const Json& library = context_record(context.librarySettings);
    const Json stack =
        library.is_object() && library.contains("pluginIDs") && library["pluginIDs"].is_array()
            ? library["pluginIDs"]
            : Json::array();

    for (size_t i = 0; i < stack.size(); ++i) {
        auto after = run_entry(run, stack[i], i + 1, stack.size());
        if (!after) {
            fold_failure(run, after.error());
            break;
        }
        if (*after == After::EndStack) break;
    }

    // An empty or missing pluginIDs is reported as an error with nothing decided.
    if (stack.empty()) {
        clear_decided_values(run.current);
        run.stack_log += "\n☒No pre-processing plugins selected!  \n";
        run.current.error = true;
    }

    // A kept refusal wins only when the last settings do not process the file, so a later plugin
    // that accepts still decides.
    ItranscodeSettingResult result =
        !run.current.processFile && run.kept ? std::move(*run.kept) : std::move(run.current);
    result = sync_answer_json(std::move(result));
    // The log gathered across all plugins replaces whatever log the chosen settings carried.
    result.transcodeSettingsLog = std::move(run.stack_log);
    return result;
}

}  // namespace vornu
