// What the benchmarks share: wall times in milliseconds, their median and
// mean, and the time of one start of the script runtime (`node -e 0`), the
// floor of every plugin runner call. Header only; benchmarks run alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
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

// A local stand-in server: `node -e script args... port_file`, the script
// writing the port it listens on to its last argument. The child and that
// port, or null when it did not start within 5 s. The server dies with the
// benchmark, however it ends (a failure's exit runs no destructors).
struct LocalServer {
    std::shared_ptr<ChildProcess> child;
    std::string port;
};
inline LocalServer start_local_server(const char* script, std::vector<std::string> args,
                                      const std::filesystem::path& port_file) {
    std::filesystem::remove(port_file);
    SpawnOptions options;
    options.program = "node";
    options.args = {"-e", script};
    for (std::string& arg : args)
        options.args.push_back(std::move(arg));
    options.args.push_back(port_file.string());
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Inherit;
    options.parent_death_signal = SIGKILL;
    auto child = spawn_child(options);
    if (!child) return {};
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(port_file);
        std::getline(in, port);
    }
    if (port.empty()) return {};
    return {*child, port};
}

}  // namespace vornu::bench
