// The classic plugin stack of a library deciding a file's transcode settings.
//
// The entries of the prepared stack run one after the other in the plugin
// runner: details, dependency install, run. Filters let the file pass or stop
// it; the first plugin that wants the file processed normally ends the stack,
// once its encoder was checked against the worker's kind (CPU or GPU). Every
// failure is folded into the returned settings, with the stack log naming it.
// Runs on the worker's thread and blocks it while the runner works; the
// context's stop check ends a runner call early. A plugin's run call gets a
// runner started while its details were read; the first details call takes
// the one the job may have started early.
#pragma once

#include "core/config/runtime_paths.h"
#include "node/configs/config_handler.h"
#include "node/interfaces/interfaces.h"
#include "node/workers/classic/transcode_decision.h"

namespace vornu {

// The settings of the stack in the context's library settings (`pluginIDs`),
// with the whole stack's log as transcodeSettingsLog and the deciding
// plugin's answer, brought up to date, as rawPluginResult.
ItranscodeSettingResult settings_plugin(const NodeConfig& config, const RuntimePaths& paths,
                                        const TranscodeDecisionContext& context);

}  // namespace vornu
