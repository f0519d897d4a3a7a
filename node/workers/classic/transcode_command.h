// From a transcode decision to one tool run: where the tool writes, which
// program starts with which arguments, and the safety check that stops a job
// whose plugins ask for the same transcode again (it would transcode the
// same file for ever).
//
// Pure functions of their arguments, apart from the tool path lookups; the
// job body reports the errors. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/workers/classic/transcode_decision.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace vornu {

inline constexpr const char* kPresetSeparatorError =
    "FFmpeg transcode preset must contain ',' or '<io>' to separate input and output args";

struct FfmpegPresetParts {
    std::string input;   // before "-i"
    std::string output;  // between the input and the output file
};

// Split at the first "<io>"; only without one, at the first ','.
Result<FfmpegPresetParts> split_ffmpeg_preset(std::string_view preset);

// Every occurrence of `searched` replaced, then every occurrence of its form
// with "\" turned into "/"; a blank `searched` changes nothing.
std::string replace_all_text(std::string_view text, std::string_view searched,
                             std::string_view replacement);
std::vector<std::string> replace_text_in_each(const std::vector<std::string>& texts,
                                              std::string_view searched,
                                              std::string_view replacement);

// The run of the decision: its custom run, else ffmpeg or HandBrake on the
// node-side input and output paths.
Result<CliCommand> build_transcode_command(const TranscodeDecision& decision,
                                           std::string_view input_path,
                                           std::string_view output_path, const NodeConfig& config,
                                           const RuntimePaths& paths);

// "Plugin <source> <id>", "undefined" for each missing part.
std::string describe_last_plugin(const TranscodeDecision& decision);

// Fails when the previous cycle's decision asked for the same preset and
// container and neither has a custom run.
Status run_safety_check(const std::optional<TranscodeDecision>& previous,
                        const TranscodeDecision& decision);

struct OutputPaths {
    std::string serverPath;
    std::string nodePath;
};

// The cycle's output file in both views: a custom run's output path (taken
// as a server path when the job's translators change it, else as a node
// path), else the cache file path with the decided container.
OutputPaths resolve_output_paths(const TranscodeDecision& decision,
                                 std::string_view cache_file_path, const NodeConfig& config,
                                 const Json& library_settings);

}  // namespace vornu
