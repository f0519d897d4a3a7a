// One run of a media tool for a job (ffmpeg, HandBrakeCLI or a tool a plugin
// chose), start to end.
//
// The tool starts in its own process group with /dev/null as its input and a
// parent-death signal (SIGKILL), so it never outlives the node; it is listed
// in the process tracker and among the children exit_process ends. Its output
// is read 4096 bytes at most at a time by two reader threads, one per pipe,
// which keep the last 200 pieces and hand every piece to the job's callback
// (possibly both at once). The worker's thread spawns the tool (the death
// signal belongs to it) and waits: an exit is seen at once, a stop request
// within one poll interval (250 ms), and after 12 hours on a monotonic clock
// the tool is stopped. On every way out (an exception included) the tool's
// tree is killed, both readers have ended and the tracker entry is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

inline constexpr uint64_t CLI_COMMAND_TIMEOUT_SECS = 43200;
inline constexpr int64_t CLI_POLL_INTERVAL_MS = 250;
inline constexpr size_t CLI_PIPE_READ_BYTES = 4096;

struct CliCommand {
    std::string cliPath;
    std::vector<std::string> args;
    std::string cliType;  // "ffmpeg", "handbrake" or a plugin's tool name
    std::string preset;
    std::optional<std::string> outputPath;
};

// Called with every piece of output, from both reader threads, possibly at
// the same moment; never on the worker's thread.
using OutputCallback = std::function<void(const std::string&)>;

struct CliRunOutcome {
    std::string output;
    std::optional<std::string> exitCode;  // decimal; -N for a death by signal N
    std::optional<std::string> exitNote;  // "b.Thread closed, code: N" when it ended by itself
    bool success = false;
    bool cancelled = false;
};

struct CliRunOptions {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::chrono::milliseconds poll_interval{CLI_POLL_INTERVAL_MS};
};

// Runs the tool to its end, its stop or its time-out. Errors: the program
// cannot start ("b.Error executing binary: {path} {system text}"), a reader
// thread cannot start, the exit status was lost, or the time-out ("Worker
// command timed out after 43200 seconds: {command line}" and the last output).
Result<CliRunOutcome> run_cli_command(const CliCommand& command, const WorkerStateHandle& state,
                                      const OutputCallback& on_output,
                                      const CliRunOptions& options = {});

}  // namespace vornu
