// What a transcode job hands to its transcode decision, and the decision it
// gets back.
//
// The job body fills a TranscodeDecisionContext on the worker's thread; the
// decision (basic filters or the classic plugin stack) runs on that thread and
// returns a TranscodeDecision that owns all its values. The context refers to
// the caller's records, which outlive the call; its job-log writer and stop
// check are called only from that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "node/interfaces/interfaces.h"

namespace vornu {

// Writes one whole line to the job log.
using JobLogWriter = std::function<void(const std::string& line)>;

// The record a context member points at; null when it points at none.
const Json& context_record(const Json* record);

// The runners of a stack's first plugin, started while the steps before it
// run: its details call, and the run call that follows the details of a
// pre-processing plugin. One left unused ends with its tree when dropped.
struct ClassicRunnersAhead {
    PrestartedRunner details;
    PrestartedRunner run;
};

ClassicRunnersAhead start_classic_runners_ahead(const RuntimePaths& paths);

struct TranscodeDecisionContext {
    std::string workerType;  // "transcodecpu" or "transcodegpu"
    std::string gpuSelect;   // "-" when the task gives none
    const Json* fileRecord = nullptr;
    const Json* librarySettings = nullptr;  // with the prepared plugin stack, when there is one
    const Json* originalLibraryFile = nullptr;
    const Json* job = nullptr;
    std::string cacheFilePath;
    // The worker's stop check: true once the worker has been told to stop;
    // a plugin runner call then ends and its runner is killed.
    BridgeCancelCheck cancelled;
    JobLogWriter jobLog;  // empty: no job log
    uint32_t pluginCycle = 1;
    bool allowGpuDoCpu = false;
    // Plugin runners the job started early for the stack's first plugin,
    // which takes them; none: its calls start their own.
    ClassicRunnersAhead* runnersAhead = nullptr;
};

// A tool run that a plugin chose, with its arguments as a list.
struct TranscodeCustomRun {
    std::string cliPath;
    std::vector<std::string> args;
    std::string outputPath;
};

struct TranscodeDecision {
    std::string reason;  // "notRequired" when the settings give none
    std::string preset;
    std::string container;
    std::string cliToUse;
    std::string transcodeSettingsLog;
    std::optional<TranscodeCustomRun> custom;
    IlastPluginDetails lastPluginDetails;
    Json settingsJson = Json::object();  // what the worker shows as its configuration
    bool processFile = false;
    bool error = false;
};

}  // namespace vornu
