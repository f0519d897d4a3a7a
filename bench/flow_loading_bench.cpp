// Loading a flow item's handler: three flows of ten plugins each (the first
// leading to the other two through goToFlow plugins), read from a local
// database stand-in and completed with the details of each plugin through the
// real plugin runner, next to the same 30 "plugin.details" calls made alone
// (each starts the runner: the floor of any load). Prints both times and
// their ratio, best of the given rounds.
//
//   flow_loading_bench [rounds] [application folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_stats.h"
#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "node/plugins/runner.h"
#include "node/workers/flows/get_flow_plugins.h"

namespace {

namespace fs = std::filesystem;
using vornu::bench::Clock;

// Both plugin folders get this same script: its details answer with a name, a description and no
// inputs, and running it passes the input file object on through output 1.
constexpr const char* kPlugin = R"JS(
module.exports.details = () => ({ name: 'bench', description: 'a plugin', inputs: [] });
module.exports.plugin = async (args) => ({ outputFileObj: args.inputFileObj, outputNumber: 1 });
)JS";

// Answers "api/v2/cruddb" getById from the flows file; writes its port.
constexpr const char* kServer =
    "const fs=require('fs');const flows=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
    "const s=require('http').createServer((q,r)=>{let b='';q.on('data',c=>b+=c);q.on('end',()=>{"
    "let id='';try{id=JSON.parse(b).data.docID}catch(e){}"
    "r.setHeader('Content-Type','application/json');r.end(JSON.stringify(flows[id]??null))})});"
    "s.listen(0,'127.0.0.1',()=>fs.writeFileSync(process.argv[2],String(s.address().port)))";

// The version folder "1.0.0" matches the version that every entry in flows_json names.
void write_plugin(const fs::path& plugins, const std::string& name) {
    const fs::path folder = plugins / "FlowPlugins/CommunityFlowPlugins/bench" / name / "1.0.0";
    fs::create_directories(folder);
    std::ofstream(folder / "index.js") << kPlugin;
}

// Builds F1, F2 and F3, each a chain p0 to p9 with p0 as the start and edges e1 to e9 linking
// p(k-1) output "1" to pk. That makes 30 plugin entries and 27 edges, keyed by flow id.
vornu::Json flows_json() {
    vornu::Json flows = vornu::Json::object();
    for (int f = 1; f <= 3; ++f) {
        const std::string id = "F" + std::to_string(f);
        vornu::Json plugins = vornu::Json::array();
        vornu::Json edges = vornu::Json::array();
        for (int p = 0; p < 10; ++p) {
            vornu::Json plugin = {{"id", "p" + std::to_string(p)},
                                  {"pluginName", "benchPlugin"},
                                  {"version", "1.0.0"},
                                  {"pType", p == 0 ? "start" : ""}};
            // Only in F1 do p8 and p9 become goToFlow entries, pointing at F2 and F3, so loading
            // F1 reaches both other flows.
            if (f == 1 && p >= 8) {
                plugin["pluginName"] = "goToFlow";
                plugin["inputsDB"] = {{"flowId", p == 8 ? "F2" : "F3"}};
            }
            plugins.push_back(plugin);
            if (p > 0) {
                edges.push_back({{"id", "e" + std::to_string(p)},
                                 {"source", "p" + std::to_string(p - 1)},
                                 {"sourceHandle", "1"},
                                 {"target", "p" + std::to_string(p)}});
            }
        }
        // Keying by id lets kServer answer a getById with flows[docID]. An unknown or unreadable
        // id gets null.
        flows[id] = {{"_id", id}, {"name", id}, {"flowPlugins", plugins}, {"flowEdges", edges}};
    }
    return flows;
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    // Fewer than one round is raised to one, so "0" or a non-numeric argument gives a single
    // round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path app = argc > 2 ? fs::path(argv[2]) : fs::path(VORNU_BENCH_APP_DIR);

    const fs::path data = fs::temp_directory_path() / "vornu-flow-loading-bench";
    // Clearing the folder first drops any plugins, flows or port file left by an earlier run.
    fs::remove_all(data);
    fs::create_directories(data);
    const fs::path plugins = data / "plugins";
    write_plugin(plugins, "benchPlugin");
    write_plugin(plugins, "goToFlow");
    // The plugin folder reaches the load through the environment, so it is set before the first
    // round.
    setenv("pluginsDir", plugins.c_str(), 1);
    const vornu::Json flows = flows_json();
    std::ofstream(data / "flows.json") << flows.dump();

    // The server gets flows.json as its first argument and writes its port to the second. A null
    // child means no port appeared within 5 s.
    const vornu::bench::LocalServer server =
        vornu::bench::start_local_server(kServer, {(data / "flows.json").string()}, data / "port");
    if (!server.child) return 1;
    const std::string& port = server.port;

    vornu::RuntimePaths paths;
    paths.appRootDir = app;
    paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = data.string();
    paths.logFile = (data / "log.txt").string();
    const vornu::NodeConfig config;
    const vornu::ServerConnection connection =
        *vornu::parse_server_url("http://127.0.0.1:" + port, "k");
    // Every load starts from F1.
    const vornu::Json settings = {{"flowId", "F1"}};

    // The large starting value lets the first round's times always replace it.
    double best_load = 1e18;
    double best_alone = 1e18;
    size_t plugin_count = 0;
    // Each round times one full load, then the details calls alone over the very entries that load
    // returned. The smallest time of each side is kept separately.
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto loaded = vornu::get_flow_plugins(connection, config, paths, settings,
                                              vornu::BridgeCancelCheck{});
        const double load_ms = vornu::bench::millis_since(start);
        if (!loaded.ok()) {
            std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
            return 1;
        }
        // The count printed comes from the last round's load.
        plugin_count = (*loaded)["flowPluginStates"].size();
        best_load = std::min(best_load, load_ms);

        start = Clock::now();
        // One details call per loaded entry is the floor being compared: the load has to make at
        // least these.
        for (const vornu::Json& plugin : (*loaded)["flowPluginStates"]) {
            if (!vornu::get_flow_plugin_details(paths, plugin, {}).ok()) return 1;
        }
        best_alone = std::min(best_alone, vornu::bench::millis_since(start));
    }
    std::printf("handler of 3 flows, %zu plugins, best of %d rounds\n", plugin_count, rounds);
    std::printf("load               %9.1f ms\n", best_load);
    std::printf("details alone      %9.1f ms\n", best_alone);
    // For example, a best load of 1200 ms against 1000 ms for the details alone prints 1.20.
    std::printf("load / alone       %9.2f\n", best_load / best_alone);
    server.child->kill_tree();
    // std::_Exit skips flushing stdio buffers and running static destructors, so the output is
    // flushed by hand after the server is killed.
    std::fflush(stdout);
    std::_Exit(0);
}
