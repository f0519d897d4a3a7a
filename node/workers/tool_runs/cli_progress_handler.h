// The progress handling of one tool run: each output piece becomes the
// worker's percentage, estimated time, output size and frames per second,
// and an ffmpeg health check watches for the phrases that mark a broken file.
//
// Made on the worker's thread before the run, then called from the run's two
// reader threads, possibly at the same moment. Lock order: the HandBrake task
// number, then the ETA tracker, then the worker state (update_eta). No lock
// is held while a job-report line is sent.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/update_eta.h"
#include "node/workers/state/worker_job_context.h"
#include "node/workers/state/worker_runtime_state.h"
#include "node/workers/tool_runs/cli_parsers.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace vornu {

// Each is found as an exact substring of the output, also where it is split
// between two reads; the last entry counts only together with "is outside
// the valid range" in the same stretch of output.
inline constexpr std::array<std::string_view, 11> FFMPEG_ERROR_PHRASES = {
    "Invalid data found when processing input",
    "error while decoding",
    "Error while decoding stream",
    "Could not write header for output file",
    "Invalid input file index",
    "matches no streams",
    "Unknown encoder",
    "Could not open file",
    "codec not currently supported in container",
    "Filtering and streamcopy cannot be used together",
    "cu_qp_delta",
};
inline constexpr std::string_view FFMPEG_QP_DELTA_RANGE = "is outside the valid range";
// How much of a pipe's output is kept to find a phrase split between reads:
// the longest phrase but one byte.
inline constexpr size_t FFMPEG_ERROR_CARRY_BYTES = [] {
    size_t longest = FFMPEG_QP_DELTA_RANGE.size();
    for (const std::string_view phrase : FFMPEG_ERROR_PHRASES)
        longest = std::max(longest, phrase.size());
    return longest - 1;
}();

inline constexpr const char* LIVE_CLI_OUTPUT_NOTE =
    "To see live CLI output, enable 'Log full FFmpeg/HandBrake output' in the staging section on "
    "the Vornu tab before the job starts. Note this could increase the job report size "
    "substantially.";

// Set once an ffmpeg error phrase was seen; stays set for the run.
using FfmpegErrorFlag = std::shared_ptr<PoisonableMutex<bool>>;

struct CliProgressHandler {
    ProgressMediaInfo mediaInfo;
    ServerConnection connection;
    std::string workerId;
    Json job;
    CliCommand command;
    std::string workerType;
    WorkerStateHandle workerState;
    PoisonableMutex<int> handbrakeTask{0};
    EtaTrackerHandle etaTracker;
    FfmpegErrorFlag errorFlag;
    // The end of each pipe's output so far, by the thread that reads the
    // pipe (one reader per pipe for the whole run). Taken alone.
    PoisonableMutex<std::vector<std::pair<std::thread::id, std::string>>> carries;
};

struct CliProgressHandles {
    std::shared_ptr<CliProgressHandler> handler;
    FfmpegErrorFlag errorFlag;
    OutputCallback callback;  // for run_cli_command
};

// The facts the ffmpeg percentage needs, from the source's file record.
ProgressMediaInfo progress_media_info(const Json& file_record);

// True when one of the ffmpeg error phrases ends in the piece, read after
// `carry` (the end of the same pipe's earlier output).
bool has_ffmpeg_error_phrase(std::string_view piece, std::string_view carry = {});

// With the task's `logFullCliOutput` every piece is also reported as it
// comes; without it, the note on live output is reported once, now.
CliProgressHandles make_cli_progress_handler(const WorkerJobContext& context, const Json& job,
                                             const Json& task, const CliCommand& command,
                                             const Json& file_record);

void handle_cli_output(CliProgressHandler& handler, const std::string& piece);

// False when the flag's lock is poisoned.
bool ffmpeg_error_detected(const FfmpegErrorFlag& flag);

}  // namespace vornu
