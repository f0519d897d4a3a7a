/*
 * Builds the runFlow request and plugin configuration for one run. It passes them, with the job's
 * records, the worker handlers and the stop check, to a blocking runner session.
 */
#include "node/workers/flows/flow_plugin_stdio_bridge/run_flow_plugin.h"

namespace vornu {

SessionResult run_flow_plugin(const RuntimePaths& paths, const NodeConfig& config,
                              const FlowPluginRunArgs& args,
                              std::shared_ptr<const WorkerUpdateHandler> worker_update,
                              std::shared_ptr<const std::function<bool()>> cancelled) {
    // The session holds pointers into run and args; these stay valid because the session finishes
    // before this function returns.
    const FlowRunRequest run = build_run_flow_request(paths, config, args);
    PluginRunnerSession session;
    session.paths = &paths;
    session.config = &config;
    session.request = &run.request;
    session.plugin_config = &run.plugin_config;
    session.original_library_file = &args.originalLibraryFile;
    session.library_folder = args.libraryFolder;
    session.job = &args.job;
    session.connection = &args.connection;
    session.worker_id = args.workerID;
    session.worker_update = std::move(worker_update);
    session.cancelled = std::move(cancelled);
    return run_plugin_runner_session(std::move(session));
}

}  // namespace vornu
