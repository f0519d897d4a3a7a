// Wall time of the classic plugin stack per plugin, next to two starts of
// `node -e 0` (each plugin of the stack starts the runner twice: once for its
// details, once for its run).
//
//   plugin_stack_bench [runs] [application folder] [source folder]
//
// The stack is five trivial pre-processing plugins that do not want the file,
// so all five run; their dependencies are installed by a first, untimed run
// (with the tests' stand-in pnpm), so the timed runs find them present.
// Prints the median and mean of each and their ratio.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_app_tree.h"
#include "bench/bench_stats.h"
#include "core/process/ignore_sigpipe.h"
#include "node/workers/classic/classic_plugin_stack.h"

namespace {

namespace fs = std::filesystem;
using vornu::bench::Clock;
using vornu::bench::millis_since;
using vornu::bench::report;
using vornu::bench::Stats;
using vornu::bench::time_node_start;

constexpr int kPlugins = 5;

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs <= 0) return 2;
    const fs::path staged =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR));
    const fs::path source =
        fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::path(VORNU_BENCH_SOURCE_DIR));

    char pattern[] = "/tmp/vornu-stack-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path app = vornu::bench::make_bench_app(root, staged, source);
    fs::create_directories(root / "plugins" / "Local");
    fs::create_directories(root / "logs");
    setenv("pluginsDir", (root / "plugins").c_str(), 1);

    vornu::Json stack = vornu::Json::array();
    for (int i = 1; i <= kPlugins; ++i) {
        const std::string id = "bench" + std::to_string(i);
        std::ofstream(root / "plugins" / "Local" / (id + ".js"))
            << "module.exports.details = () => ({ id: '" << id
            << "', Stage: 'Pre-processing', Operation: 'Transcode' });\n"
               "module.exports.plugin = () => ({ processFile: false, infoLog: '' });\n";
        stack.push_back({{"_id", id}, {"id", id}, {"source", "Local"}, {"checked", true}});
    }

    vornu::RuntimePaths paths;
    paths.appRootDir = app;
    paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = (root / "data").string();
    paths.logFile = (root / "logs" / "Vornu_Node_Log.txt").string();
    paths.configFile = (root / "configs" / "Vornu_Node_Config.json").string();
    vornu::NodeConfig config;
    config.ffmpegPath = "/usr/bin/ffmpeg";
    config.handbrakePath = "/usr/bin/HandBrakeCLI";
    config.mkvpropeditPath = "/usr/bin/mkvpropedit";
    const vornu::Json file = {{"_id", "/media/a.mkv"}, {"file", "/media/a.mkv"}};
    const vornu::Json library = {{"_id", "lib1"}, {"pluginIDs", stack}};
    const vornu::Json job = {{"jobId", "bench"}};
    vornu::TranscodeDecisionContext context;
    context.workerType = "transcodecpu";
    context.gpuSelect = "-";
    context.fileRecord = &file;
    context.librarySettings = &library;
    context.originalLibraryFile = &file;
    context.job = &job;

    // Untimed: installs the loader package once.
    const auto warm = vornu::settings_plugin(config, paths, context);
    if (warm.error) {
        std::fprintf(stderr, "stack failed: %s\n", warm.transcodeSettingsLog.c_str());
        return 1;
    }

    std::vector<double> per_plugin;
    std::vector<double> two_starts;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const auto settings = vornu::settings_plugin(config, paths, context);
        per_plugin.push_back(millis_since(start) / kPlugins);
        if (settings.error) {
            std::fprintf(stderr, "stack failed: %s\n", settings.transcodeSettingsLog.c_str());
            return 1;
        }
        two_starts.push_back(time_node_start(paths.runtimeExePath, app) +
                             time_node_start(paths.runtimeExePath, app));
    }
    fs::remove_all(root);
    const Stats plugin = report("plugin stack, per plugin", per_plugin);
    const Stats floor = report("2 x node -e 0", two_starts);
    std::printf(
        "ratio per plugin / two node starts: %.3f median, %.3f mean (%d runs of %d "
        "plugins)\n",
        plugin.median / floor.median, plugin.mean / floor.mean, runs, kPlugins);
    return 0;
}
