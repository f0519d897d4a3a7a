// What the item benchmarks share: one item through the worker loop against a
// fake server session (tests/fake-server) that hands out one task, the tool
// command the node logged run alone, the item's stages read from the dates of
// its job report lines, and the printed summary of the rounds.
//
// The worker loop runs on the calling thread; the node's request queue sends
// the report lines from its own. Header only; benchmarks run alone.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app_tree.h"
#include "bench/bench_stats.h"
#include "core/clock.h"
#include "core/plugin_runner_bridge/standby_runner.h"
#include "node/utils/request_queue.h"
#include "node/workers/lifecycle/worker_loop.h"

namespace vornu::bench {

// A fake server session that hands out the task once, serves a plugin's text
// and answers everything else with {}; writes its port.
inline constexpr const char* kItemServer =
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

// Everything an item needs besides its task: the temporary tree (with
// `plugin.js`, served as any plugin's text), the source checkout, the clip,
// the rounds asked for, the node's paths, configuration and logger, and the
// worker's type.
struct ItemBench {
    std::filesystem::path root;
    std::filesystem::path source;
    std::string clip;
    int rounds = 3;
    RuntimePaths paths;
    NodeConfig config;
    Logger logger;
    std::string workerType;
};

// The bench's arguments ([rounds] [application folder] [source folder],
// defaults 3 and the given folders) and its tree in a new temporary folder:
// the application, plugins/Local (with the plugin when it has an id), lib and
// alone folders, `plugin.js`, the clip lib/clip.mp4 and the node's settings
// for tools from the system. Sets the process environment (before any
// thread); ends the program when the clip cannot be made.
inline ItemBench make_item_bench(int argc, char** argv, const char* app_dir, const char* source_dir,
                                 const std::string& worker, const std::string& plugin_id,
                                 const std::string& plugin) {
    namespace fs = std::filesystem;
    const fs::path staged = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(app_dir));
    const fs::path source = fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::path(source_dir));
    char pattern[] = "/tmp/vornu-item-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);

    ItemBench bench{.root = root,
                    .source = source,
                    .clip = (root / "lib" / "clip.mp4").string(),
                    .rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3,
                    .workerType = worker};
    const fs::path app = make_bench_app(root, staged, source);
    fs::create_directories(root / "plugins" / "Local");
    fs::create_directories(root / "lib");
    fs::create_directories(root / "alone");
    if (!plugin_id.empty())
        std::ofstream(root / "plugins" / "Local" / (plugin_id + ".js")) << plugin;
    std::ofstream(root / "plugin.js") << plugin;
    setenv("pluginsDir", (root / "plugins").c_str(), 1);
    setenv("vornuConfig", "{}", 1);
    if (!make_bench_clip(source, root, bench.clip)) std::exit(1);

    bench.paths.appRootDir = app;
    bench.paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    bench.paths.dataDir = (root / "data").string();
    bench.paths.logFile = (root / "log.txt").string();
    bench.config.nodeID = "node-1";
    bench.config.nodeName = "bench";
    bench.config.nodeType = "mapped";
    bench.config.ffmpegPath = "/usr/bin/ffmpeg";
    bench.config.handbrakePath = "/usr/bin/HandBrakeCLI";
    bench.config.mkvpropeditPath = "/usr/bin/mkvpropedit";
    bench.logger = new_logger_env_only(bench.paths.logFile);
    bench.logger.module = "Vornu_Node";
    return bench;
}

// The task of one item of the bench's clip: job j1 of library lib1, its
// cache under the tree, the library's settings completed by `settings`.
inline Json item_task(const ItemBench& bench, const Json& settings) {
    const std::filesystem::path& root = bench.root;
    const std::string& clip = bench.clip;
    Json library = {
        {"_id", "lib1"}, {"folder", (root / "lib").string()}, {"cache", (root / "cache").string()}};
    library.update(settings);
    return {{"outObj",
             {{"_id", clip},
              {"file", clip},
              {"workDir", (root / "cache" / "vornu-workDir2-j1").string()},
              {"job", {{"jobId", "j1"}, {"file", clip}, {"footprintId", "fp1"}}},
              {"originalLibraryFile", {{"_id", clip}, {"file", clip}, {"DB", "lib1"}}}}},
            {"librarySettings", std::move(library)}};
}

inline std::vector<Json> item_records_of(const std::filesystem::path& file) {
    std::vector<Json> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) records.push_back(Json::parse(line));
    return records;
}

inline void wait_until_queue_empty() {
    for (int i = 0; i < 3000; ++i) {
        const RequestQueueState queue = REQUEST_QUEUE().state();
        if (queue.entries == 0 && !queue.processing) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One item through the worker loop against its own server session; ends the
// program when the item never ended.
inline ItemRun run_item(const ItemBench& bench, const Json& task) {
    namespace fs = std::filesystem;
    const fs::path& root = bench.root;
    fs::remove_all(root / "cache");
    fs::create_directories(root / "cache");
    std::ofstream(root / "task.json") << task.dump();
    const fs::path records = root / "records.jsonl";
    const LocalServer server = start_local_server(
        kItemServer,
        {(bench.source / "tests/fake-server/session.js").string(), (root / "task.json").string(),
         (root / "plugin.js").string(), records.string()},
        root / "port");
    if (!server.child) {
        std::fprintf(stderr, "the fake server did not start\n");
        std::exit(1);
    }
    ServerConnection connection = *parse_server_url("http://127.0.0.1:" + server.port, "key");
    connection.logger = bench.logger;
    const WorkerStateHandle state =
        share_worker_state(new_worker_runtime_state("w1", bench.workerType, "", false, false));

    ItemRun run;
    run.start = static_cast<int64_t>(now_epoch_ms());
    const auto start = Clock::now();
    run_worker_loop(connection, bench.config, bench.paths, bench.logger, state);
    const double loop_ms = millis_since(start);
    wait_until_queue_empty();
    server.child->kill_tree();

    for (const Json& record : item_records_of(records)) {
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

// The tool command line the node logged ("[2/3] program args..."), every
// argument inside the item's cache folder moved to `output_dir`. The bench's
// paths hold no blanks, so the logged words are the arguments.
inline std::vector<std::string> logged_command(const ItemRun& run,
                                               const std::filesystem::path& cache,
                                               const std::filesystem::path& output_dir) {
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
    for (std::string& word : words)
        if (word.starts_with(cache.string() + "/"))
            word = (output_dir / std::filesystem::path(word).filename()).string();
    return words;
}

// The command's wall time; ends the program when it fails.
inline double run_alone(const std::vector<std::string>& command) {
    SpawnOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    const auto start = Clock::now();
    auto child = spawn_child(options);
    if (!child) {
        std::fprintf(stderr, "%s did not start: %s\n", command.front().c_str(),
                     child.error().c_str());
        std::exit(1);
    }
    const ExitStatus status = (*child)->wait();
    const double ms = millis_since(start);
    if (!status.success()) {
        std::fprintf(stderr, "%s alone failed: %s\n", command.front().c_str(),
                     status.text().c_str());
        std::exit(1);
    }
    return ms;
}

// The stage a report line opens; empty when the line goes on the stage before.
using StageOpener = std::function<std::string(const std::string& text)>;

// Milliseconds per stage: each line's stage lasts until the next line; the
// last one until the item end. The item starts in "other steps".
inline std::map<std::string, double> stage_times(const ItemRun& run, const StageOpener& opened_by) {
    std::map<std::string, double> stages;
    std::string stage = "other steps";
    int64_t since = run.start;
    for (const ReportLine& line : run.lines) {
        const std::string opened = opened_by(line.text);
        if (opened.empty()) continue;
        stages[stage] += static_cast<double>(line.date - since);
        stage = opened;
        since = line.date;
    }
    stages[stage] += static_cast<double>(run.end - since);
    return stages;
}

// Runs the warm-up and the bench's rounds, each item followed by its command
// alone, and prints the medians and means: the item, the tool alone, their
// ratio, the stages and the node's own time (the item minus its tool run).
// A goal of 0 is not shown. Removes the bench's tree.
inline void run_item_rounds(const ItemBench& bench, const Json& task, const StageOpener& opened_by,
                            const char* title, const char* tool, double own_goal_ms,
                            double ratio_goal) {
    std::vector<double> items;
    std::vector<double> alone;
    std::vector<double> own;
    std::map<std::string, std::vector<double>> stages;
    const int rounds = bench.rounds;
    // The rounds run on this thread one after another, as a worker thread's
    // items do (the node's worker threads keep standby runners too).
    const StandbyRunnerScope standby;
    for (int round = 0; round <= rounds; ++round) {
        const ItemRun run = run_item(bench, task);
        const double alone_ms =
            run_alone(logged_command(run, bench.root / "cache", bench.root / "alone"));
        if (round == 0) continue;  // warm-up
        items.push_back(run.itemMs);
        alone.push_back(alone_ms);
        const std::map<std::string, double> split = stage_times(run, opened_by);
        for (const auto& [name, ms] : split)
            stages[name].push_back(ms);
        const auto tool_run = split.find("tool run");
        own.push_back(run.itemMs - (tool_run == split.end() ? 0.0 : tool_run->second));
    }

    std::printf("%s, %d rounds after a warm-up\n", title, rounds);
    const Stats item = report("item through the worker", items);
    const Stats alone_stats = report((std::string(tool) + " alone").c_str(), alone);
    std::printf("ratio item / %s alone: %.3f median, %.3f mean", tool,
                item.median / alone_stats.median, item.mean / alone_stats.mean);
    if (ratio_goal > 0) std::printf(" (goal <= %.2f)", ratio_goal);
    std::printf("\n");
    std::printf("stages of the item (from the job report's line dates):\n");
    for (const auto& [name, samples] : stages)
        report(("  " + name).c_str(), samples);
    // The tool's own run inside the node, next to the same command alone.
    const Stats run = stats_of(stages["tool run"]);
    std::printf("ratio tool run in the node / %s alone: %.3f median, %.3f mean\n", tool,
                run.median / alone_stats.median, run.mean / alone_stats.mean);
    const Stats own_stats = report("node's own time (item - tool run)", own);
    if (own_goal_ms > 0)
        std::printf("node's own time goal: <= %.0f ms (median %s)\n", own_goal_ms,
                    own_stats.median <= own_goal_ms ? "meets it" : "misses it");
    std::filesystem::remove_all(bench.root);
    std::fflush(stdout);
}

}  // namespace vornu::bench
