// Runner calls per second: one flow plugin sends N "job.log" calls at once
// through the real plugin runner session, next to the same N calls of a
// name outside the allow-list (answered at once, no service touched: the
// floor of the protocol with its thread per call). Prints both rates, their
// ratio, and the node side's peak thread count while the calls ran.
//
//   flow_calls_bench [calls] [application folder]
//
// The job report lines go to a local HTTP sink started here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench_stats.h"
#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "node/plugins/runner.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/run_flow_plugin.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlugin = R"JS(
module.exports.plugin = async (args) => {
  const n = args.inputs.n;
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: n }, (_, i) =>
    args.bridge.call(args.inputs.method, { message: 'line ' + i }).catch(() => null)));
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { outputFileObj: {}, outputNumber: 1, variables: { ms } };
};
)JS";

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

struct Run {
    double ms = 0;
    int peak_threads = 0;
};

std::optional<Run> run_calls(const vornu::RuntimePaths& paths, const vornu::NodeConfig& config,
                             vornu::FlowPluginRunArgs args, const std::string& method, int calls) {
    args.args = {{"inputs", {{"n", calls}, {"method", method}}}};
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done) {
            const int now = thread_count();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    auto result = vornu::run_flow_plugin(paths, config, args, {}, {});
    done = true;
    sampler.join();
    if (!std::holds_alternative<vornu::Json>(result)) {
        std::fprintf(stderr, "run failed: %s\n",
                     std::get<vornu::RunnerCallError>(result).message.c_str());
        return std::nullopt;
    }
    return Run{std::get<vornu::Json>(result)["result"]["variables"]["ms"].get<double>(), peak};
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (calls <= 0) return 2;
    const fs::path app = argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR);

    const fs::path data = fs::temp_directory_path() / "vornu-flow-calls-bench";
    fs::create_directories(data);
    // A sink answering every post with {}.
    const vornu::bench::LocalServer server = vornu::bench::start_local_server(
        "const s=require('http').createServer((q,r)=>{q.resume();q.on('end',()=>"
        "r.end('{}'))});s.listen(0,'127.0.0.1',()=>require('fs').writeFileSync("
        "process.argv[1],String(s.address().port)))",
        {}, data / "port");
    if (!server.child) return 1;
    const std::string& port = server.port;

    vornu::RuntimePaths paths;
    paths.appRootDir = app;
    paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = data.string();
    paths.logFile = (data / "log.txt").string();
    vornu::NodeConfig config;
    vornu::FlowPluginRunArgs args;
    args.workerID = "bench";
    args.connection = *vornu::parse_server_url("http://127.0.0.1:" + port, "k");
    args.flowPlugin = {{"pluginRaw", kPlugin}};
    args.job = {{"jobId", "bench"}};

    const int idle = thread_count();
    const std::optional<Run> refused = run_calls(paths, config, args, "bench.refused", calls);
    const std::optional<Run> logged =
        refused ? run_calls(paths, config, args, "job.log", calls) : std::nullopt;
    if (!logged) {
        server.child->kill_tree();
        std::fflush(stdout);
        std::_Exit(1);
    }
    const Run& floor = *refused;
    const Run& logs = *logged;
    const double log_rate = calls / (logs.ms / 1000.0);
    const double floor_rate = calls / (floor.ms / 1000.0);
    std::printf("%d calls from one plugin (node threads before: %d)\n", calls, idle);
    std::printf("job.log            %9.0f calls/s  (%8.1f ms)  peak threads %d\n", log_rate,
                logs.ms, logs.peak_threads);
    std::printf("refused name       %9.0f calls/s  (%8.1f ms)  peak threads %d\n", floor_rate,
                floor.ms, floor.peak_threads);
    std::printf("job.log / refused  %9.2f\n", log_rate / floor_rate);
    server.child->kill_tree();
    // The request queue's thread may still be retrying the report lines: end
    // without running static destructors under it, as the node itself does.
    std::fflush(stdout);
    std::_Exit(0);
}
