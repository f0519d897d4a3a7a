// What the benchmarks share: wall times in milliseconds, their median and
// mean, and the time of one start of the script runtime (`node -e 0`), the
// floor of every plugin runner call. Header only; benchmarks run alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <vector>

#include "core/process/child_process.h"

namespace vornu::bench {

using Clock = std::chrono::steady_clock;

inline double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median;
    double mean;
};

inline Stats stats_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2],
            std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size()};
}

// Prints one line with the median and mean of the samples.
inline Stats report(const char* name, const std::vector<double>& samples) {
    const Stats stats = stats_of(samples);
    std::printf("%-32s median %8.2f ms   mean %8.2f ms\n", name, stats.median, stats.mean);
    return stats;
}

// One `<runtime> -e 0` in its own process group, as the runner is started;
// ends the program when the runtime cannot start.
inline double time_node_start(const std::filesystem::path& runtime,
                              const std::filesystem::path& cwd) {
    SpawnOptions options;
    options.program = runtime.string();
    options.args = {"-e", "0"};
    options.cwd = cwd.string();
    options.stdin_mode = Stdio::Pipe;
    options.new_process_group = true;
    const auto start = Clock::now();
    auto child = spawn_child(options);
    if (!child) {
        std::fprintf(stderr, "node failed: %s\n", child.error().c_str());
        std::exit(1);
    }
    (*child)->close_stdin();
    (*child)->read_all();
    (*child)->wait();
    return millis_since(start);
}

}  // namespace vornu::bench
