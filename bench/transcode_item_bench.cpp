// One transcode item through the whole worker, next to its ffmpeg command run
// alone. The worker loop takes a 10 s 1080p clip from a fake server session
// (tests/fake-server), scans it, decides with a one-plugin classic stack in
// the plugin runner, transcodes it with ffmpeg, rescans the output, lets the
// stack decline the new file and ends the item. The command alone is the
// one the node logged, writing elsewhere.
//
// Prints the median item time (worker loop start to the item end's arrival)
// and the median time of the command alone, their ratio, and how the item's
// time splits into stages, read from the dates of its job report lines. The
// first round only warms up (plugin dependencies, page cache) and is not
// counted. The worker loop runs on the main thread; the node's request queue
// sends the report lines from its own. Needs the fake server's packages
// (scripts/install-deps.sh).
//
//   transcode_item_bench [rounds] [application folder] [source folder]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app_tree.h"
#include "bench/bench_stats.h"
#include "core/clock.h"
#include "core/process/ignore_sigpipe.h"
#include "node/utils/request_queue.h"
#include "node/workers/lifecycle/worker_loop.h"

namespace {

namespace fs = std::filesystem;
using vornu::Json;
using vornu::bench::Clock;
using vornu::bench::millis_since;

constexpr const char* kPluginId = "benchToMatroska";

// Transcodes anything that is not Matroska yet; so the second cycle declines.
constexpr const char* kPlugin = R"JS(
module.exports.details = () => ({ id: 'benchToMatroska', Stage: 'Pre-processing',
  Operation: 'Transcode' });
module.exports.plugin = (file) => (String(file.file).endsWith('.mkv')
  ? { processFile: false, infoLog: 'already Matroska\n' }
  : { processFile: true, preset: '-y<io>-map 0 -c:v libx264 -preset veryfast -c:a copy',
      container: '.mkv', handBrakeMode: false, FFmpegMode: true, reQueueAfter: false,
      infoLog: 'to Matroska\n' });
)JS";

// A fake server session that hands out the task once, serves the plugin's
// text and answers everything else with {}; writes its port.
constexpr const char* kServer =
    "const fs=require('fs');const {Session}=require(process.argv[1]);"
    "const task=JSON.parse(fs.readFileSync(process.argv[2],'utf8'));"
    "const plugin=fs.readFileSync(process.argv[3],'utf8');"
    "const s=new Session('bench',process.argv[4]);const ok=(body)=>({status:200,body});"
    "s.setReplies({method:'POST',path:'*',default:ok({})});"
    "s.setReplies({method:'POST',path:'/api/v2/read-plugin',default:ok({pluginRaw:plugin})});"
    "s.setReplies({method:'POST',path:'/api/v2/get-new-task',queue:[ok(['newFile',task])],"
    "default:ok(['queueCompleted'])});"
    "s.listen().then((port)=>fs.writeFileSync(process.argv[5],String(port)));";

struct ReportLine {
    int64_t date;  // epoch ms, when the node made the line
    std::string text;
};

struct ItemRun {
    double itemMs = 0;  // loop start to the item end's arrival
    std::vector<ReportLine> lines;
    int64_t start = 0;
    int64_t end = 0;
};

Json task_for(const fs::path& root, const std::string& clip) {
    const Json entry = {
        {"_id", kPluginId}, {"id", kPluginId}, {"source", "Local"}, {"checked", true}};
    return {{"outObj",
             {{"_id", clip},
              {"file", clip},
              {"workDir", (root / "cache" / "vornu-workDir2-j1").string()},
              {"job", {{"jobId", "j1"}, {"file", clip}, {"footprintId", "fp1"}}},
              {"originalLibraryFile", {{"_id", clip}, {"file", clip}, {"DB", "lib1"}}}}},
            {"librarySettings",
             {{"_id", "lib1"},
              {"folder", (root / "lib").string()},
              {"cache", (root / "cache").string()},
              {"decisionMaker", {{"settingsPlugin", true}}},
              {"pluginIDs", Json::array({entry})}}}};
}

std::vector<Json> records_of(const fs::path& file) {
    std::vector<Json> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) records.push_back(Json::parse(line));
    return records;
}

void wait_until_queue_empty() {
    for (int i = 0; i < 3000; ++i) {
        const vornu::RequestQueueState queue = vornu::REQUEST_QUEUE().state();
        if (queue.entries == 0 && !queue.processing) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One item through the worker loop against its own server session.
ItemRun run_item(const fs::path& root, const fs::path& source, const vornu::RuntimePaths& paths,
                 const vornu::NodeConfig& config, const vornu::Logger& logger,
                 const std::string& clip) {
    fs::remove_all(root / "cache");
    fs::create_directories(root / "cache");
    std::ofstream(root / "task.json") << task_for(root, clip).dump();
    const fs::path records = root / "records.jsonl";
    const vornu::bench::LocalServer server = vornu::bench::start_local_server(
        kServer,
        {(source / "tests/fake-server/session.js").string(), (root / "task.json").string(),
         (root / "plugin.js").string(), records.string()},
        root / "port");
    if (!server.child) {
        std::fprintf(stderr, "the fake server did not start\n");
        std::exit(1);
    }
    vornu::ServerConnection connection =
        *vornu::parse_server_url("http://127.0.0.1:" + server.port, "key");
    connection.logger = logger;
    const vornu::WorkerStateHandle state = vornu::share_worker_state(
        vornu::new_worker_runtime_state("w1", "transcodecpu", "", false, false));

    ItemRun run;
    run.start = vornu::now_epoch_ms();
    const auto start = Clock::now();
    vornu::run_worker_loop(connection, config, paths, logger, state);
    const double loop_ms = millis_since(start);
    wait_until_queue_empty();
    server.child->kill_tree();

    for (const Json& record : records_of(records)) {
        const std::string path = record.value("path", "");
        if (path == "/api/v2/item-proc-end") {
            run.end = record.value("time", int64_t{0});
            run.itemMs = static_cast<double>(run.end - run.start);
        } else if (path == "/api/v2/log-job-report") {
            const Json data = Json::parse(record.value("body", "{}")).value("data", Json::object());
            std::string text = data.value("text", "");
            if (const size_t at = text.find("]:Worker[w1]:"); at != std::string::npos)
                text.erase(0, at + 13);
            run.lines.push_back({data.value("date", int64_t{0}), text});
        }
    }
    if (run.end == 0) {
        std::fprintf(stderr, "no item end after %.0f ms; log lines:\n", loop_ms);
        for (const ReportLine& line : run.lines)
            std::fprintf(stderr, "  %s\n", line.text.c_str());
        std::exit(1);
    }
    return run;
}

// The ffmpeg command line the node logged ("[2/3] program args..."), its
// output moved to `output_dir`. The bench's paths hold no blanks, so the
// logged words are the arguments.
std::vector<std::string> logged_command(const ItemRun& run, const fs::path& output_dir) {
    std::vector<std::string> words;
    for (const ReportLine& line : run.lines) {
        if (!line.text.starts_with("[2/3] ")) continue;
        std::istringstream in(line.text.substr(6));
        for (std::string word; in >> word;)
            words.push_back(word);
        break;
    }
    if (words.size() < 2) {
        std::fprintf(stderr, "no command in the job report\n");
        std::exit(1);
    }
    words.back() = (output_dir / fs::path(words.back()).filename()).string();
    return words;
}

double run_alone(const std::vector<std::string>& command) {
    vornu::SpawnOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    options.stdin_mode = vornu::Stdio::Null;
    options.stdout_mode = vornu::Stdio::Null;
    options.stderr_mode = vornu::Stdio::Null;
    const auto start = Clock::now();
    auto child = vornu::spawn_child(options);
    if (!child) {
        std::fprintf(stderr, "ffmpeg did not start: %s\n", child.error().c_str());
        std::exit(1);
    }
    const vornu::ExitStatus status = (*child)->wait();
    const double ms = millis_since(start);
    if (!status.success()) {
        std::fprintf(stderr, "ffmpeg alone failed: %s\n", status.text().c_str());
        std::exit(1);
    }
    return ms;
}

// The stage a report line opens; empty when the line goes on the stage before.
std::string stage_opened_by(const std::string& text) {
    if (text.starts_with("Scanning original library file") ||
        text.starts_with("transcode task, scanning for extra file details") ||
        text.starts_with("Scanning new file:"))
        return "scans";
    if (text == "Transcode task, determining transcode settings") return "plugin runner";
    if (text == "Subworker:Running CLI") return "tool run";
    if (text.starts_with("[Step W08]")) return "item end";
    if (text == "Scan complete" || text == "Original file scanned" ||
        text.starts_with("Worker config:") || text.starts_with("Subworker:a.Thread closed") ||
        text.starts_with("CLI code:"))
        return "other steps";
    return "";
}

// Milliseconds per stage: each line's stage lasts until the next line; the
// last one until the item end.
std::map<std::string, double> stage_times(const ItemRun& run) {
    std::map<std::string, double> stages;
    std::string stage = "other steps";
    int64_t since = run.start;
    for (const ReportLine& line : run.lines) {
        const std::string opened = stage_opened_by(line.text);
        if (opened.empty()) continue;
        stages[stage] += static_cast<double>(line.date - since);
        stage = opened;
        since = line.date;
    }
    stages[stage] += static_cast<double>(run.end - since);
    return stages;
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path staged =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR));
    const fs::path source =
        fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::path(VORNU_BENCH_SOURCE_DIR));

    char pattern[] = "/tmp/vornu-item-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path app = vornu::bench::make_bench_app(root, staged, source);
    fs::create_directories(root / "plugins" / "Local");
    fs::create_directories(root / "lib");
    fs::create_directories(root / "alone");
    std::ofstream(root / "plugins" / "Local" / (std::string(kPluginId) + ".js")) << kPlugin;
    std::ofstream(root / "plugin.js") << kPlugin;
    setenv("pluginsDir", (root / "plugins").c_str(), 1);
    setenv("vornuConfig", "{}", 1);

    const std::string clip = (root / "lib" / "clip.mp4").string();
    if (!vornu::bench::make_bench_clip(source, root, clip)) return 1;

    vornu::RuntimePaths paths;
    paths.appRootDir = app;
    paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = (root / "data").string();
    paths.logFile = (root / "log.txt").string();
    vornu::NodeConfig config;
    config.nodeID = "node-1";
    config.nodeName = "bench";
    config.nodeType = "mapped";
    config.ffmpegPath = "/usr/bin/ffmpeg";
    config.handbrakePath = "/usr/bin/HandBrakeCLI";
    config.mkvpropeditPath = "/usr/bin/mkvpropedit";

    vornu::Logger logger = vornu::new_logger_env_only(paths.logFile);
    logger.module = "Vornu_Node";

    std::vector<double> items;
    std::vector<double> alone;
    std::map<std::string, std::vector<double>> stages;
    for (int round = 0; round <= rounds; ++round) {
        const ItemRun run = run_item(root, source, paths, config, logger, clip);
        const double alone_ms = run_alone(logged_command(run, root / "alone"));
        if (round == 0) continue;  // warm-up
        items.push_back(run.itemMs);
        alone.push_back(alone_ms);
        for (const auto& [name, ms] : stage_times(run))
            stages[name].push_back(ms);
    }

    std::printf("one transcode item of a 10 s 1080p clip, %d rounds after a warm-up\n", rounds);
    const vornu::bench::Stats item = vornu::bench::report("item through the worker", items);
    const vornu::bench::Stats tool = vornu::bench::report("ffmpeg command alone", alone);
    std::printf("ratio item / ffmpeg alone: %.3f median, %.3f mean (goal <= 1.02)\n",
                item.median / tool.median, item.mean / tool.mean);
    std::printf("stages of the item (from the job report's line dates):\n");
    for (const auto& [name, samples] : stages)
        vornu::bench::report(("  " + name).c_str(), samples);
    // The tool's own run inside the node, next to the same command alone.
    const vornu::bench::Stats run = vornu::bench::stats_of(stages["tool run"]);
    std::printf("ratio tool run in the node / ffmpeg alone: %.3f median, %.3f mean\n",
                run.median / tool.median, run.mean / tool.mean);
    fs::remove_all(root);
    std::fflush(stdout);
    std::_Exit(0);
}
