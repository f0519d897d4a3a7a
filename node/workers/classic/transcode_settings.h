// The transcode decision of a classic library: whether a file is transcoded,
// with which tool, preset and container, and why not.
//
// The library's decisionMaker picks the source: the classic plugin stack,
// else the basic video filters, else the basic audio filters. Their settings
// become a TranscodeDecision with the chosen tool, the custom run as an
// argument list, and the JSON form the worker shows as its configuration.
// Runs on the worker's thread; only the plugin stack blocks it (plugin runner
// calls). Never fails: plugin failures arrive folded into the settings.
#pragma once

#include <string>

#include "core/config/runtime_paths.h"
#include "node/configs/config_handler.h"
#include "node/interfaces/interfaces.h"
#include "node/workers/classic/transcode_decision.h"

namespace vornu {

TranscodeDecision determine_transcode_settings(const NodeConfig& config, const RuntimePaths& paths,
                                               const TranscodeDecisionContext& context);

// "ffmpeg" or "handbrake" by the mode flags; else the first of "ffmpeg",
// "handbrake", "editready", "av1an" that the lower-cased cliToUse contains;
// else cliToUse as it is.
std::string choose_transcode_tool(const ItranscodeSettingResult& settings);

TranscodeDecision settings_to_decision(ItranscodeSettingResult settings);

}  // namespace vornu
