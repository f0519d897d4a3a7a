// Two figures of the node's tool runs.
//
// 1. The same ffmpeg transcode of a 10 s 1080p H.264 clip, run through
//    run_cli_command with the progress handler following every piece, and
//    run directly (its output to /dev/null): the median
//    wall time of each over repeated alternating runs, and their ratio.
// 2. From a stored cancel request to the tool's whole process tree being
//    gone (run_cli_command has returned and no process of the run is left),
//    over repeated runs of an endless ffmpeg transcode: median and worst, as
//    multiples of the 250 ms poll interval.
//
//   cli_command_bench [transcode runs] [cancel runs]
//
// The clip is made with the test-clip generator (tools/make-test-clip) in a
// temporary folder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "core/process/process_tree.h"
#include "node/workers/tool_runs/cli_progress_handler.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool make_clip(const std::string& out) {
    vornu::SpawnOptions options;
    options.program = "node";
    options.args = {std::string(VORNU_BENCH_SOURCE_DIR) + "/tools/make-test-clip/make-h264-cc.js",
                    "--plain",
                    "--size",
                    "1920x1080",
                    "--seconds",
                    "10",
                    out,
                    "/usr/bin/ffmpeg"};
    auto run = vornu::run_captured(options, std::chrono::minutes(5));
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "clip not made: %s\n", run ? run->err.c_str() : run.error().c_str());
        return false;
    }
    return true;
}

// ffmpeg alone, through the shell, its streams on /dev/null (the bench's
// arguments hold no apostrophes).
bool run_direct(const std::vector<std::string>& args) {
    std::string command = "exec /usr/bin/ffmpeg";
    for (const auto& a : args)
        command += " '" + a + "'";
    command += " </dev/null >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

vornu::WorkerStateHandle fresh_state() {
    return vornu::share_worker_state(
        vornu::new_worker_runtime_state("bench", "transcodecpu", "", false, false));
}

// The handler as make_cli_progress_handler builds it, without its report
// line (there is no server here).
std::shared_ptr<vornu::CliProgressHandler> handler_for(const vornu::CliCommand& command,
                                                       const vornu::WorkerStateHandle& state) {
    auto handler = std::make_shared<vornu::CliProgressHandler>();
    handler->mediaInfo.totalFrames = 250;
    handler->mediaInfo.frameRate = 25;
    handler->mediaInfo.durationText = "10.000000";
    handler->command = command;
    handler->workerType = "transcodecpu";
    handler->workerState = state;
    handler->etaTracker = vornu::new_eta_tracker();
    handler->errorFlag = std::make_shared<vornu::PoisonableMutex<bool>>(false);
    return handler;
}

}  // namespace

int main(int argc, char** argv) {
    const int transcode_runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int cancel_runs = argc > 2 ? std::atoi(argv[2]) : 50;
    vornu::ignore_sigpipe();
    const fs::path work =
        fs::temp_directory_path() / ("vornu-cli-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string clip = (work / "clip.mkv").string();
    if (!make_clip(clip)) return 1;
    const std::string output = (work / "out.mkv").string();
    const std::vector<std::string> args = {"-nostdin", "-hide_banner", "-i",       clip,   "-c:v",
                                           "libx264",  "-preset",      "veryfast", "-c:a", "copy",
                                           "-f",       "matroska",     "-y",       output};

    std::vector<double> node_ms, direct_ms;
    for (int i = 0; i < transcode_runs; ++i) {
        auto start = Clock::now();
        if (!run_direct(args)) {
            std::fprintf(stderr, "direct ffmpeg failed\n");
            return 1;
        }
        direct_ms.push_back(millis_since(start));

        const vornu::CliCommand command{
            .cliPath = "/usr/bin/ffmpeg", .args = args, .cliType = "ffmpeg", .outputPath = output};
        auto state = fresh_state();
        auto handler = handler_for(command, state);
        start = Clock::now();
        auto run = vornu::run_cli_command(command, state, [handler](const std::string& piece) {
            vornu::handle_cli_output(*handler, piece);
        });
        node_ms.push_back(millis_since(start));
        if (!run || !run->success) {
            std::fprintf(stderr, "node run failed\n");
            return 1;
        }
    }
    const double node = median(node_ms), direct = median(direct_ms);
    std::printf("transcode 10 s 1080p, %d runs each (median wall time)\n", transcode_runs);
    std::printf("  run_cli_command + progress handler: %9.1f ms\n", node);
    std::printf("  ffmpeg run directly:                %9.1f ms\n", direct);
    std::printf("  ratio node / direct:                %9.3f\n\n", node / direct);

    const vornu::CliCommand endless{
        .cliPath = "/usr/bin/ffmpeg",
        .args = {"-nostdin", "-hide_banner", "-stream_loop", "-1", "-i", clip, "-c:v", "libx264",
                 "-preset", "ultrafast", "-c:a", "copy", "-f", "matroska", "-y", output},
        .cliType = "ffmpeg"};
    std::vector<double> stop_ms;
    for (int i = 0; i < cancel_runs; ++i) {
        auto state = fresh_state();
        std::atomic<bool> requested{false};
        Clock::time_point requested_at{};
        std::atomic<pid_t> tool{0};
        auto run = vornu::run_cli_command(endless, state, [&](const std::string& piece) {
            if (piece.find("frame=") == std::string::npos || requested.exchange(true)) return;
            for (const auto& p : vornu::list_processes()) {
                if (p.ppid == getpid()) tool = p.pid;
            }
            requested_at = Clock::now();
            auto locked = state->lock();
            locked->killRequest = vornu::KillRequest{"user", vornu::WorkerKillKind::Cancel};
        });
        // Gone: returned, and no process of the run is left.
        while (tool != 0 && kill(tool, 0) == 0)
            std::this_thread::yield();
        const double ms = millis_since(requested_at);
        if (!run || !run->cancelled) {
            std::fprintf(stderr, "cancel run %d did not stop on request\n", i);
            return 1;
        }
        stop_ms.push_back(ms);
    }
    const double worst = *std::max_element(stop_ms.begin(), stop_ms.end());
    const double poll = static_cast<double>(vornu::CLI_POLL_INTERVAL_MS);
    std::printf("stored cancel request to tree gone, %d runs\n", cancel_runs);
    std::printf("  median: %7.1f ms = %.2f x poll interval (%g ms)\n", median(stop_ms),
                median(stop_ms) / poll, poll);
    std::printf("  worst:  %7.1f ms = %.2f x poll interval\n", worst, worst / poll);
    fs::remove_all(work);
    return 0;
}
