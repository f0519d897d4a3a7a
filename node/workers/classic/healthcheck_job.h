// The health-check job: whether a library file can be read from end to end.
// A quick check lets HandBrakeCLI scan the file; a thorough one lets ffmpeg
// decode every stream into a null output (with hardware decoding on a GPU
// worker). The item goes through the same numbered steps as a transcode and
// ends with the verdict the finishing steps file. Its requests to the server
// stop repeating once the worker is asked to stop: the check then ends
// cancelled before its tool starts.
//
// Runs on the worker's thread from start to end; the tool is started from
// that thread, which waits for it, so the tool's parent-death signal outlives
// the whole run.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/state/worker_job_context.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace vornu {

inline constexpr const char* HEALTHCHECK_FFMPEG_INPUT_ARGS = "-stats -v error";
inline constexpr const char* HEALTHCHECK_FFMPEG_OUTPUT_ARGS = "-f null -max_muxing_queue_size 9999";

// The hardware decoding arguments for a GPU check, by the exact gpuSelect.
std::string hwaccel_input_args(const std::string& gpu_select);

struct HealthcheckCommandInput {
    const Json& task;
    const Json& librarySettings;
    const Json& outObj;
    std::string workerType;
    std::string serverSourcePath;
    std::string nodeSourcePath;
};

Result<CliCommand> build_healthcheck_command(const WorkerJobContext& context,
                                             const HealthcheckCommandInput& input);

Status run_healthcheck(const WorkerJobContext& context, const Json& task);

}  // namespace vornu
