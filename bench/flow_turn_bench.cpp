// The node's own share of a flow turn. A flow of 50 pass-through plugins runs
// on a 10 s 1080p clip, one run_flow_plugins call per turn, against a fake
// server session (tests/fake-server) whose document store holds the staged
// flow state. Each turn's wall time splits into the plugin session (the
// runner started, the plugin run, its reply read) and the node's own time
// around it: the staged read and write, the source check and scan-cache hit,
// the run context and the status updates.
//
// The session is timed from the worker status the turn sets right before it
// (percentage 0) and right after it (percentage 100), which a sampler thread
// reads every ~50 µs. Turn 1 (which scans the clip) and the completing turn
// are left out. Prints the medians and means, the overhead divided by the
// plugin session as a ratio, and `node -e 0` started the way the runner is.
// The first round only warms up. The turns run on the main thread; the
// node's request queue sends the report lines from its own.
//
//   flow_turn_bench [rounds] [application folder] [source folder]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app_tree.h"
#include "bench/bench_stats.h"
#include "core/process/ignore_sigpipe.h"
#include "node/utils/request_queue.h"
#include "node/workers/flows/flow_job_entry.h"

namespace {

namespace fs = std::filesystem;
using vornu::Json;
using vornu::bench::Clock;
using vornu::bench::millis_since;

constexpr int kPlugins = 50;

// A fake server session that answers database requests from its store and
// everything else with {}; writes its port.
constexpr const char* kServer =
    "const fs=require('fs');const {Session}=require(process.argv[1]);"
    "const s=new Session('bench',process.argv[2]);"
    "s.setReplies({method:'POST',path:'*',default:{status:200,body:{}}});"
    "s.setReplies({method:'POST',path:'/api/v2/cruddb',default:{action:'store'}});"
    "s.seedStore(JSON.parse(fs.readFileSync(process.argv[3],'utf8')));"
    "s.listen().then((port)=>fs.writeFileSync(process.argv[4],String(port)));";

// The loaded form of a chain of pass-through plugins, the first one the start.
Json pass_through_flow() {
    Json states = Json::array();
    Json edges = Json::array();
    for (int i = 0; i < kPlugins; ++i) {
        const std::string id = "F1::p" + std::to_string(i);
        states.push_back({{"id", id},
                          {"name", "Pass " + std::to_string(i)},
                          {"pluginName", "passThrough"},
                          {"version", "1.0.0"},
                          {"sourceRepo", "Community"},
                          {"categoryFolder", "test"},
                          {"flowId", "F1"},
                          {"flowName", "Main"},
                          {"pType", i == 0 ? "start" : ""},
                          {"isInitFlow", i == 0},
                          {"inputsDB", Json::object()}});
        if (i > 0)
            edges.push_back({{"source", "F1::p" + std::to_string(i - 1)},
                             {"sourceHandle", "1"},
                             {"target", id}});
    }
    return {{"flowPluginStates", states}, {"flowEdges", edges}};
}

// When the worker status last entered and left a plugin session.
class SessionSampler {
  public:
    explicit SessionSampler(vornu::WorkerStateHandle state)
        : state_(std::move(state)), thread_([this] { sample(); }) {}
    ~SessionSampler() {
        done_ = true;
        thread_.join();
    }
    // The session times seen since the last call, in milliseconds.
    std::vector<double> take() {
        std::lock_guard guard(lock_);
        return std::exchange(sessions_, {});
    }

  private:
    void sample() {
        double seen = -1;
        Clock::time_point began;
        while (!done_) {
            double now;
            {
                auto guard = state_->lock();
                now = guard->percentage;
            }
            if (now != seen) {
                if (now == 0.0) began = Clock::now();
                if (now == 100.0 && seen == 0.0) {
                    std::lock_guard guard(lock_);
                    sessions_.push_back(millis_since(began));
                }
                seen = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    vornu::WorkerStateHandle state_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<double> sessions_;
    std::thread thread_;
};

void wait_until_queue_empty() {
    for (int i = 0; i < 3000; ++i) {
        const vornu::RequestQueueState queue = vornu::REQUEST_QUEUE().state();
        if (queue.entries == 0 && !queue.processing) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Turns {
    std::vector<double> turn;     // whole turns
    std::vector<double> session;  // their plugin sessions
};

// One item of the flow, turn by turn, against its own server session.
Turns run_item(const fs::path& root, const fs::path& source, vornu::WorkerJobContext context,
               const std::string& clip) {
    const Json store = {
        {"StagedJSONDB", {{clip, {{"_id", clip}, {"flowPluginHandler", pass_through_flow()}}}}}};
    std::ofstream(root / "store.json") << store.dump();
    const vornu::bench::LocalServer server = vornu::bench::start_local_server(
        kServer,
        {(source / "tests/fake-server/session.js").string(), (root / "records.jsonl").string(),
         (root / "store.json").string()},
        root / "port");
    if (!server.child) {
        std::fprintf(stderr, "the fake server did not start\n");
        std::exit(1);
    }
    context.connection = *vornu::parse_server_url("http://127.0.0.1:" + server.port, "key");
    context.connection.logger = context.logger;
    context.workerState = vornu::share_worker_state(
        vornu::new_worker_runtime_state("w1", "transcodecpu", "", false, false));

    const std::string work_dir = (root / "cache" / "vornu-workDir2-j1").string();
    fs::create_directories(work_dir);
    Json item = {{"_id", clip},
                 {"file", clip},
                 {"workDir", work_dir},
                 {"job", {{"jobId", "j1"}, {"file", clip}, {"footprintId", "fp1"}}},
                 {"originalLibraryFile", {{"_id", clip}, {"file", clip}, {"DB", "lib1"}}}};
    const Json settings = {{"_id", "lib1"},
                           {"flowId", "F1"},
                           {"folder", (root / "lib").string()},
                           {"cache", (root / "cache").string()}};
    vornu::FlowScanCache scan_cache;
    Turns turns;
    SessionSampler sampler(context.workerState);
    for (uint64_t number = 1;; ++number) {
        const auto start = Clock::now();
        auto outcome = vornu::run_flow_plugins(context, Json::object(), item, settings, number,
                                               Json::object(), scan_cache);
        const double ms = millis_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the sampler's last look
        const std::vector<double> sessions = sampler.take();
        if (!outcome) {
            std::fprintf(stderr, "turn %lu failed: %s\n", static_cast<unsigned long>(number),
                         outcome.error().c_str());
            std::exit(1);
        }
        if (!outcome->continue_flow) {
            if (number != kPlugins + 1) {
                std::fprintf(stderr, "the flow ended at turn %lu\n",
                             static_cast<unsigned long>(number));
                std::exit(1);
            }
            break;
        }
        if (sessions.size() != 1) {
            std::fprintf(stderr, "turn %lu: %zu plugin sessions seen\n",
                         static_cast<unsigned long>(number), sessions.size());
            std::exit(1);
        }
        if (number == 1) continue;  // the clip's first scan
        turns.turn.push_back(ms);
        turns.session.push_back(sessions.front());
    }
    wait_until_queue_empty();
    server.child->kill_tree();
    return turns;
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const fs::path staged =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR));
    const fs::path source =
        fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::path(VORNU_BENCH_SOURCE_DIR));

    char pattern[] = "/tmp/vornu-flow-turn-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path app = vornu::bench::make_bench_app(root, staged, source);
    const fs::path category = root / "plugins/FlowPlugins/CommunityFlowPlugins/test";
    fs::create_directories(category);
    fs::copy(source / "tests/fixtures/flow-plugins/passThrough", category / "passThrough",
             fs::copy_options::recursive);
    fs::create_directories(root / "lib");
    setenv("pluginsDir", (root / "plugins").c_str(), 1);
    setenv("vornuConfig", "{}", 1);

    const std::string clip = (root / "lib" / "clip.mp4").string();
    if (!vornu::bench::make_bench_clip(source, root, clip)) return 1;

    vornu::WorkerJobContext context;
    context.runtimePaths.appRootDir = app;
    context.runtimePaths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    context.runtimePaths.dataDir = (root / "data").string();
    context.runtimePaths.logFile = (root / "log.txt").string();
    context.nodeConfig.nodeID = "node-1";
    context.nodeConfig.nodeName = "bench";
    context.nodeConfig.nodeType = "mapped";
    context.nodeConfig.pathTranslators.clear();
    context.nodeConfig.ffmpegPath = "/usr/bin/ffmpeg";
    context.nodeConfig.mkvpropeditPath = "/usr/bin/mkvpropedit";
    context.logger = vornu::new_logger_env_only(context.runtimePaths.logFile);
    context.logger.module = "Vornu_Node";
    context.workerId = "w1";
    context.workerType = "transcodecpu";

    Turns all;
    for (int round = 0; round <= rounds; ++round) {
        Turns turns = run_item(root, source, context, clip);
        if (round == 0) continue;  // warm-up
        all.turn.insert(all.turn.end(), turns.turn.begin(), turns.turn.end());
        all.session.insert(all.session.end(), turns.session.begin(), turns.session.end());
    }
    std::vector<double> overhead;
    for (size_t i = 0; i < all.turn.size(); ++i)
        overhead.push_back(all.turn[i] - all.session[i]);
    std::vector<double> node_start;
    for (int i = 0; i < 20; ++i)
        node_start.push_back(
            vornu::bench::time_node_start(context.runtimePaths.runtimeExePath, app));

    std::printf(
        "a flow of %d pass-through plugins on a 10 s 1080p clip: %zu turns of %d rounds "
        "after a warm-up (turn 1 and completion left out)\n",
        kPlugins, all.turn.size(), rounds);
    const vornu::bench::Stats turn = vornu::bench::report("whole turn", all.turn);
    const vornu::bench::Stats session = vornu::bench::report("plugin session", all.session);
    const vornu::bench::Stats own = vornu::bench::report("node's own time", overhead);
    const vornu::bench::Stats start = vornu::bench::report("node -e 0", node_start);
    std::printf("ratio node's own time / plugin session: %.3f median, %.3f mean\n",
                own.median / session.median, own.mean / session.mean);
    std::printf("ratio plugin session / node -e 0: %.3f median; whole turn / node -e 0: %.3f\n",
                session.median / start.median, turn.median / start.median);
    fs::remove_all(root);
    std::fflush(stdout);
    std::_Exit(0);
}
