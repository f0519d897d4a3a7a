// Wall time of one "plugin.classicDetails" round trip through the plugin
// runner, next to `node -e 0` started the same way (the process start is the
// floor of every runner call).
//
//   plugin_runner_bench [runs] [application folder]
//
// The application folder is the staged tree holding srcug/vask/plugin-runner
// and runtime/Vornu_Node_Runtime. Prints the median and mean of each, their
// ratio and their difference.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/process/ignore_sigpipe.h"

namespace {

namespace fs = std::filesystem;
using vornu::bench::Clock;
using vornu::bench::millis_since;
using vornu::bench::report;
using vornu::bench::Stats;

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs <= 0) return 2;
    const fs::path app = argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR);
    const fs::path plugin = fs::temp_directory_path() / "vornu-bench-plugin.js";
    std::ofstream(plugin) << "module.exports.details = () => ({ id: 'bench', Inputs: [] });\n"
                             "module.exports.plugin = () => ({ processFile: false });\n";

    vornu::BridgeRunnerSpec spec;
    spec.timeout = std::chrono::seconds(600);
    spec.runner_folder = "plugin-runner";
    spec.script = "run-plugin.js";
    spec.working_folder = app;
    spec.executable = app / "runtime" / "Vornu_Node_Runtime";
    spec.label = "Plugin runner";
    const vornu::Json request = {{"mode", "plugin.classicDetails"},
                                 {"pluginsRoot", plugin.parent_path().string()},
                                 {"plugin", vornu::Json::object()},
                                 {"pluginPath", plugin.string()}};

    std::vector<double> round_trips;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto reply = vornu::call_plugin_runner_bridge(spec, request);
        round_trips.push_back(millis_since(start));
        if (!reply) {
            std::fprintf(stderr, "runner failed: %s\n", reply.error().c_str());
            return 1;
        }

        bare.push_back(vornu::bench::time_node_start(spec.executable, app));
    }
    fs::remove(plugin);
    const Stats round_trip = report("plugin.classicDetails", round_trips);
    const Stats floor = report("node -e 0", bare);
    std::printf("ratio round trip / node -e 0: %.3f median, %.3f mean (%d runs each)\n",
                round_trip.median / floor.median, round_trip.mean / floor.mean, runs);
    std::printf("difference: %.2f ms median, %.2f ms mean\n", round_trip.median - floor.median,
                round_trip.mean - floor.mean);
    return 0;
}
