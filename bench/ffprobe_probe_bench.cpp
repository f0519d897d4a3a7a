// Time of the node's ffprobe read of a 1080p file next to ffprobe run alone
// with the same arguments, over repeated runs.
//
//   ffprobe_probe_bench [runs] [media file]
//
// Without a file, a 2-second 1080p H.264 + AAC clip is made with
// /usr/bin/ffmpeg in a temporary folder. "Alone" is a bare posix_spawn of
// /usr/bin/ffprobe with its output sent to /dev/null and a waitpid; the node
// read spawns, tracks, collects both pipes, parses and strips the JSON.
// Prints the median and mean of each and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/file_scanner/run_ffprobe.h"
#include "core/process/child_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool make_clip(const std::string& out) {
    vornu::SpawnOptions options;
    options.program = "/usr/bin/ffmpeg";
    options.args = {"-nostdin", "-v",      "error",   "-y",
                    "-f",       "lavfi",   "-i",      "testsrc2=size=1920x1080:rate=25:duration=2",
                    "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=2",
                    "-c:v",     "libx264", "-preset", "ultrafast",
                    "-c:a",     "aac",     out};
    auto run = vornu::run_captured(options, std::chrono::minutes(5));
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", run ? run->err.c_str() : run.error().c_str());
        return false;
    }
    return true;
}

// ffprobe alone: spawn, output to /dev/null, wait.
bool run_alone(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "/usr/bin/ffprobe";
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Stats {
    double median;
    double mean;
};

Stats stats_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {median, std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs <= 0) return 2;
    std::string file = argc > 2 ? argv[2] : "";
    std::filesystem::path temp;
    if (file.empty()) {
        char tmpl[] = "/tmp/vornu-probe-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        temp = tmpl;
        file = (temp / "clip-1080p.mkv").string();
        if (!make_clip(file)) return 1;
    }

    vornu::env_set("vornuConfig", R"({"ffprobePath":"/usr/bin/ffprobe"})");
    vornu::ScanContext context;
    context.logger = vornu::new_logger_env_only("/dev/null");
    const auto args = vornu::ffprobe_arguments(file, false);

    // One of each first, so that the file and the program are in the page cache.
    if (!vornu::run_ffprobe(file, false, context).ok() || !run_alone(args)) {
        std::fprintf(stderr, "ffprobe does not read %s\n", file.c_str());
        return 1;
    }
    std::vector<double> node_ms;
    std::vector<double> alone_ms;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first so that neither gains from the other's warm-up.
        for (int k = 0; k < 2; ++k) {
            const bool node_turn = (i + k) % 2 == 0;
            const auto start = Clock::now();
            if (node_turn) {
                if (!vornu::run_ffprobe(file, false, context).ok()) return 1;
                node_ms.push_back(millis_since(start));
            } else {
                if (!run_alone(args)) return 1;
                alone_ms.push_back(millis_since(start));
            }
        }
    }
    if (!temp.empty()) std::filesystem::remove_all(temp);

    const Stats node = stats_of(node_ms);
    const Stats alone = stats_of(alone_ms);
    std::printf("%-34s %12s %12s\n", "ffprobe of a 1080p file", "median ms", "mean ms");
    std::printf("%-34s %12.2f %12.2f\n", "node probe (run_ffprobe)", node.median, node.mean);
    std::printf("%-34s %12.2f %12.2f\n", "ffprobe alone, same arguments", alone.median, alone.mean);
    std::printf("ratio node/alone: %.3f median, %.3f mean (%d runs each)\n",
                node.median / alone.median, node.mean / alone.mean, runs);
    return 0;
}
