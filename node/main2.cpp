/*
 * Carries the node from process start to its endless main loop in two halves. run_node_startup
 * does every step that can fail and returns the results as one StartupContext. run_node_main
 * consumes that context, starts the background threads and never returns. The run state is wrapped
 * once in a shared handle, and the cache cleaner, the scheduler, the running check and the main
 * loop all hold that handle. main prints any start-up error; run_node_main has no error path of
 * its own.
 */
#include "node/main2.h"

#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/env_config.h"
#include "core/env.h"
#include "core/event_loop_monitor.h"
#include "core/norm_join_path.h"
#include "core/panic_hook.h"
#include "core/proc_info/proc_info_interval.h"
#include "core/process/parent_watcher.h"
#include "core/tray_status.h"
#include "node/node_management/check_path_translators.h"
#include "node/node_management/check_server_version.h"
#include "node/node_management/main_loop.h"
#include "node/node_management/node_socket_client.h"
#include "node/node_management/startup_threads.h"
#include "node/node_management/worker_limit_seeds.h"
#include "node/workers/state/worker_registry.h"

namespace vornu {

Result<StartupContext> run_node_startup() {
    env_set("VORNU_MODULE", "Vornu_Node");
    // The console hook comes first, so a panic raised before the logger exists still reaches the
    // console; the logging hook is added once the logger is open.
    install_console_panic_hook();
    auto paths = build_runtime_paths(true);
    // A path failure stops start-up before any logger exists, so this error shows only in main's
    // console message.
    if (!paths) return make_error(paths.error());
    Logger logger = new_logger_from_config_file(paths->logFile, paths->configFile);
    install_logging_panic_hook(logger);
    start_blocking_monitor(logger);

    log_info(logger, "Starting Vornu_Node_Vask");
    log_info(logger, fmt::format("Config path: \"{}\"", norm_join_path({paths->configFile})));
    auto config = load_node_config(*paths);
    if (!config) return make_error(config.error());
    // What is logged is the redacted environment configuration, not the NodeConfig loaded just
    // above.
    log_info(logger, json_dump_pretty(redact_config_secrets(env_config_or_empty())));
    log_info(logger, "Config validation passed");

    auto connection = parse_server_url(config->serverURL, config->apiKey);
    if (!connection) return make_error(connection.error());
    // The connection gets its logger only after a successful parse.
    connection->logger = logger;
    // The run state is created once here; every later user reaches it through this handle and
    // lock_run_state.
    RunStateHandle run_state = share_run_state(new_node_run_state(*config, *paths));

    if (!env_equals("runTests", "true")) {
        const Status checked =
            run_version_check_guarded(*connection, *config, *paths, logger, run_state);
        // A failed check ends start-up with its error before any worker thread exists.
        if (!checked) return make_error(checked.error());
    }
    return StartupContext{std::move(*paths), std::move(logger), std::move(*config),
                          std::move(*connection), std::move(run_state)};
}

void run_node_main(StartupContext startup) {
    const Logger& logger = startup.logger;
    start_tray_detection(logger);
    start_proc_info_sampling(true);
    const AppContext app = build_app_context(startup.paths);
    log_info(logger, fmt::format("version: {}, buildDate: {}", app.version, app.buildDate));
    log_info(logger, fmt::format("platform_arch_isdocker: {}", app.platform));
    log_info(logger, fmt::format("Starting {}", app.moduleName));
    log_info(logger, "Preparing environment");
    // The tray first hears "no worker busy, not connected"; check_if_worker_running reports the
    // real values later.
    report_tray_status(false, false);

    start_startup_cleanup_thread(startup.paths, logger, startup.connection);
    start_path_translator_check(startup.config, logger);
    // Read once here and passed into the node context.
    const bool force_polling = env_equals("nodeForcePolling", "true");
    log_info(logger, fmt::format("forcePolling: {}", force_polling));
    start_startup_checks(startup.config, startup.paths, logger);
    // The jobs this node is running keep their cache files, whatever the server lists.
    start_cache_cleaner_thread(startup.connection, startup.config, logger,
                               [run_state = startup.run_state] {
                                   // The lambda keeps its own copy of the handle and holds the
                                   // lock only while it collects the ids, so each call sees the
                                   // current workers.
                                   return running_job_ids(lock_run_state(run_state)->workers);
                               });

    SeededWorkerLimits seeds = seed_and_record_worker_limits(logger);

    const NodeContext context =
        new_node_context(startup.connection, startup.config, startup.paths, logger,
                         startup.run_state, std::move(seeds), force_polling);
    // The socket client yields the reconnect sender and last-registration time that the main loop
    // takes, so it must start before the loop.
    auto [reconnect, last_registration] = start_socket_client(context);
    start_worker_scheduler_thread(startup.run_state, startup.connection, startup.config, logger);
    start_worker_running_check_thread(startup.run_state, logger);
    // This call never returns, so the startup context lives on this frame for the rest of the
    // process.
    run_main_loop(startup.connection, startup.config, logger, startup.run_state, reconnect,
                  last_registration);
}

// Only builds the heartbeat context from its parts and passes it to the context-taking
// run_main_loop.
void run_main_loop(const ServerConnection& connection, const NodeConfig& config,
                   const Logger& logger, const RunStateHandle& run_state,
                   const ReconnectSender& reconnect,
                   const std::shared_ptr<LastRegistrationTime>& last_registration) {
    run_main_loop(
        new_heartbeat_context(connection, config, logger, run_state, reconnect, last_registration));
}

}  // namespace vornu
