/*
 * Turns a transcode decision into one CliCommand and checks it against the previous cycle. A
 * custom run keeps its own program and arguments, with the plugin's output path text replaced by
 * the node output path. An ffmpeg preset is split into input and output parts placed around "-i
 * input" and before the output file. HandBrake takes "-i input -o output" followed by the preset's
 * arguments. resolve_output_paths gives the output file in both the server and the node view,
 * using the job's path translators.
 */
#include "node/workers/classic/transcode_command.h"

#include <fmt/format.h>

#include "core/cli_args.h"
#include "core/tool_paths.h"
#include "core/trim_unicode.h"
#include "node/workers/classic/replace_container.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"

namespace vornu {
namespace {

// Matches never overlap, because the search resumes after the end of each match: "aaa" with "aa"
// replaced by "x" gives "xa". Callers reach this only through replace_all_text, which has already
// rejected a blank searched text.
std::string replace_every(std::string_view text, std::string_view searched,
                          std::string_view replacement) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(searched); at != std::string_view::npos;
         at = text.find(searched, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + searched.size();
    }
    out.append(text.substr(from));
    return out;
}

// The split arguments go after those already in the list, in their order, so the preset parts land
// exactly where the caller appends them.
void append_split(std::vector<std::string>& args, std::string_view text) {
    for (std::string& arg : split_cli_args(text))
        args.push_back(std::move(arg));
}

// Used only for the preset text of a custom run, which is shown and compared but never run.
std::string joined_with_blanks(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += args[i];
    }
    return out;
}

}  // namespace

// "<io>" wins even when a ',' comes before it, so "-a,b<io>-c copy" splits into "-a,b" and "-c
// copy"; without "<io>", "-y,-c:v libx265" gives "-y" and "-c:v libx265". The width skips the
// separator itself, and the parts are not trimmed.
Result<FfmpegPresetParts> split_ffmpeg_preset(std::string_view preset) {
    size_t at = preset.find("<io>");
    size_t width = 4;
    if (at == std::string_view::npos) {
        at = preset.find(',');
        width = 1;
    }
    if (at == std::string_view::npos) return make_error(kPresetSeparatorError);
    return FfmpegPresetParts{std::string(preset.substr(0, at)),
                             std::string(preset.substr(at + width))};
}

std::string replace_all_text(std::string_view text, std::string_view searched,
                             std::string_view replacement) {
    // A blank searched text would match at every position, so the text comes back unchanged.
    if (trim_unicode_space(searched).empty()) return std::string(text);
    std::string out = replace_every(text, searched, replacement);
    std::string slashed(searched);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    // The second pass runs only when the searched text held a "\", so "C:\out\a.mkv" also replaces
    // "C:/out/a.mkv" in the text.
    if (slashed != searched) out = replace_every(out, slashed, replacement);
    return out;
}

std::vector<std::string> replace_text_in_each(const std::vector<std::string>& texts,
                                              std::string_view searched,
                                              std::string_view replacement) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string& text : texts)
        out.push_back(replace_all_text(text, searched, replacement));
    return out;
}

// The custom branch returns before the blank-input check, so a custom run needs no source path.
// Its preset text joins the arguments as the plugin gave them, before the output path is replaced.
// An ffmpeg run comes out as the input part, "-i", the input, the output part and then the output
// file. Any tool other than "ffmpeg" or "handbrake" is an error.
Result<CliCommand> build_transcode_command(const TranscodeDecision& decision,
                                           std::string_view input_path,
                                           std::string_view output_path, const NodeConfig& config,
                                           const RuntimePaths& paths) {
    CliCommand run;
    run.outputPath = std::string(output_path);
    if (decision.custom) {
        run.cliPath = decision.custom->cliPath;
        // The plugin's output path, and its form with forward slashes, become the node output path
        // in every argument, so the tool writes where the job expects its output.
        run.args =
            replace_text_in_each(decision.custom->args, decision.custom->outputPath, output_path);
        run.cliType = decision.cliToUse;
        run.preset = joined_with_blanks(decision.custom->args);
        return run;
    }
    if (trim_unicode_space(input_path).empty())
        return make_error("Transcode task is missing source file path");
    run.cliType = decision.cliToUse;
    run.preset = decision.preset;
    if (decision.cliToUse == "ffmpeg") {
        auto parts = split_ffmpeg_preset(decision.preset);
        if (!parts) return make_error(parts.error());
        run.cliPath = resolve_ffmpeg_path(config.ffmpegPath, paths);
        append_split(run.args, parts->input);
        run.args.emplace_back("-i");
        run.args.emplace_back(input_path);
        append_split(run.args, parts->output);
        run.args.emplace_back(output_path);
        return run;
    }
    if (decision.cliToUse == "handbrake") {
        run.cliPath = resolve_handbrake_path(config.handbrakePath, paths);
        run.args = {"-i", std::string(input_path), "-o", std::string(output_path)};
        append_split(run.args, decision.preset);
        return run;
    }
    return make_error("Unsupported transcode CLI mode: " + decision.cliToUse);
}

std::string describe_last_plugin(const TranscodeDecision& decision) {
    const IlastPluginDetails& last = decision.lastPluginDetails;
    return fmt::format("Plugin {} {}", last.source.value_or("undefined"),
                       last.id.value_or("undefined"));
}

// Passes on the first cycle, when there is no previous decision, and whenever either decision is a
// custom run. It fails only when both preset and container are equal: "x,y" in mkv followed by
// "x,y" in mkv fails, while "x,y" in mkv followed by "x,y" in mp4 passes. The error text names the
// last plugin of the new decision.
Status run_safety_check(const std::optional<TranscodeDecision>& previous,
                        const TranscodeDecision& decision) {
    if (!previous || previous->custom || decision.custom) return {};
    if (previous->preset != decision.preset || previous->container != decision.container) return {};
    return make_error(fmt::format(
        "The new transcode arguments were the exact same as the last ones meaning\nthe "
        "file/worker would most likely be stuck in an infinite transcode loop if not "
        "stopped.\r\n \r\nLast arguments: {} in  {} \r\nNew arguments: {} in {} \r\n{} \r\n\nCheck "
        "your plugin stack or transcode settings to make sure that you have conditions to "
        "prevent an infinite transcode loop \r\n",
        previous->preset, previous->container, decision.preset, decision.container,
        describe_last_plugin(decision)));
}

// A custom output path is tried as a server path first. If the job's translators change it, the
// path was a server path and the translation is its node view. Otherwise it is taken as a node
// path and translated to the server. Without a custom run, the cache file path, in the server
// view, takes the decided container and is then translated to the node.
OutputPaths resolve_output_paths(const TranscodeDecision& decision,
                                 std::string_view cache_file_path, const NodeConfig& config,
                                 const Json& library_settings) {
    const std::vector<IpathTranslators> translators =
        job_path_translators(config, library_settings);
    if (decision.custom) {
        const std::string& chosen = decision.custom->outputPath;
        std::string node_path = translate_path_server_to_node(chosen, translators);
        if (node_path != chosen) return {chosen, std::move(node_path)};
        return {translate_job_path_to_server(config, library_settings, chosen), chosen};
    }
    std::string server_path = replace_container(cache_file_path, decision.container);
    std::string node_path = translate_path_server_to_node(server_path, translators);
    return {std::move(server_path), std::move(node_path)};
}

}  // namespace vornu
