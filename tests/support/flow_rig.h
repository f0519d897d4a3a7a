// A flow item's turns against the fake server's document store: the plugin
// tree with the test flow plugins (tests/fixtures/flow-plugins, copied into
// the "test" category of the community repository), a library copy of a
// generated clip, the worker context of a mapped node, the item object and
// its staged record, and readers for what the turns left on the server.
// The turns' waits (between reads of a malformed flow state, between
// download attempts) are recorded, not slept.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/result.h"
#include "node/workers/flows/flow_job_entry.h"
#include "node/workers/state/worker_job_context.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu::test {

// Copies the test flow plugins into the "test" category of the community
// repository of the plugins folder of `paths`.
void install_test_flow_plugins(const RuntimePaths& paths);

// A plugin state of flow `flowId` running the test plugin `pluginName`.
Json flow_state(const std::string& id, const std::string& pluginName, Json extra = Json::object());
// The initial start plugin (pType "start", isInitFlow true), running "passThrough".
Json flow_start_state(const std::string& id = "start");
Json flow_edge(const std::string& source, const Json& handle, const std::string& target);

// A plugin and an edge of a flow as the server stores it ("FlowsJSONDB"),
// before loading: the plugin named "N<id>", of the community repository.
Json stored_flow_plugin(const std::string& id, const std::string& pluginName,
                        Json extra = Json::object());
Json stored_flow_edge(const std::string& source, const std::string& handle,
                      const std::string& target);

class FlowRig {
  public:
    FlowRig();
    ~FlowRig();

    // Stores {"flowPluginHandler": handler} as the item's staged record.
    void seed_flow(const Json& states, const Json& edges);
    // One turn with the next turn number.
    Result<FlowTurnOutcome> turn();
    // Turns until one does not continue (at most `limit`); the last result.
    Result<FlowTurnOutcome> run_turns(int limit = 30);

    Json staged_handler() const;
    // The runs recorded for the plugin state `id`, oldest first.
    Json runs_of(const std::string& id) const;
    // The "obj" of the item end, null when none was sent.
    Json item_end() const;
    // Verdict codes recorded, waiting up to 5 s for `expected` of them; then
    // a short settle so a verdict sent late is seen too.
    std::vector<std::string> verdicts(size_t expected) const;
    // The job report's lines so far, without the "Worker[w1]:" prefix.
    std::vector<std::string> report_lines() const;

    EnvGuard env;
    TempDir dir;
    LogCapture log;
    FakeServerSession server;
    RuntimePaths paths;
    WorkerJobContext context;
    std::string clip;     // the library file
    std::string workDir;  // vornu-workDir2-j1 under the library's cache
    Json item;
    Json task = Json::object();
    Json librarySettings;
    Json userVariables = Json::object();
    FlowScanCache scanCache;
    uint64_t turns = 0;
    std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace vornu::test
