/*
 * Starts the node's start-up background threads, each detached so it is never joined, with a
 * lambda that owns moved copies of what it needs. A failed spawn throws a NodeError through
 * spawn_detached_or_panic, except for the cache cleaner, which logs the failure and returns. The
 * start-up clean-up body takes a StartupCleanupHold when it is prepared, not when its thread runs,
 * and releases it once the clean-up has returned. The two loop functions never return: each runs
 * its check, then sleeps for its period from the header.
 */
#include "node/node_management/startup_threads.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/auto_updates/auto_update_log.h"
#include "core/auto_updates/startup_cleanup_gate.h"
#include "core/auto_updates/startup_update_cleanup.h"
#include "core/block_on_fresh_runtime.h"
#include "core/env.h"
#include "core/node_error.h"
#include "core/thread_handler.h"
#include "node/cache_clean/cache_clean.h"
#include "node/node_management/check_binaries.h"
#include "node/node_management/check_if_worker_running.h"

namespace vornu {
namespace {

// Gives the thread an empty name and detaches it at once. A spawn failure becomes a thrown
// NodeError rather than a returned status, so the caller's start-up stops.
void spawn_detached_or_panic(std::function<void()> body) {
    auto thread = spawn_thread("", std::move(body));
    if (!thread) throw NodeError("failed to spawn thread");
    thread->detach();
}

// The level passed to log_auto_update for the clean-up failure line.
constexpr int kAutoUpdateWarn = 2;

}  // namespace

std::function<void()> prepare_startup_cleanup(RuntimePaths paths, Logger logger) {
    // Taken before the thread exists, so the gate is held from this call on. It lives in a
    // shared_ptr so the copyable std::function can carry it. If the body is destroyed without
    // running, the hold goes with it.
    auto hold = std::make_shared<StartupCleanupHold>();
    return [hold = std::move(hold), paths = std::move(paths),
            logger = std::move(logger)]() mutable {
        // block_on_fresh_runtime runs the clean-up to completion on the current thread. That is
        // why the by-reference capture of paths and logger stays valid.
        const Status cleaned =
            block_on_fresh_runtime([&] { return run_startup_update_cleanup(paths, logger); });
        // Released right after the clean-up returns, before any logging, so waiters are not kept
        // waiting for the log write. Resetting a captured member is why the lambda is mutable.
        hold.reset();
        if (!cleaned)
            log_auto_update(logger, kAutoUpdateWarn, "Startup cleanup failed: " + cleaned.error());
    };
}

void start_startup_cleanup_thread(RuntimePaths paths, Logger logger,
                                  ServerConnection /*connection*/) {
    // The connection argument is accepted but not used.
    spawn_detached_or_panic(prepare_startup_cleanup(std::move(paths), std::move(logger)));
}

void start_startup_checks(NodeConfig config, RuntimePaths paths, Logger logger) {
    // Only the exact value "true" selects test mode. There check_binaries runs on the caller's
    // thread and no thread is spawned.
    if (env_equals("runTests", "true")) {
        check_binaries(config, paths, logger);
        return;
    }
    spawn_detached_or_panic(
        [config = std::move(config), paths = std::move(paths), logger = std::move(logger)] {
            check_binaries(config, paths, logger);
        });
}

void start_cache_cleaner_thread(ServerConnection connection, NodeConfig config, Logger logger,
                                RunningJobIds running_job_ids) {
    // Any other nodeType returns without starting a thread.
    if (config.nodeType != "unmapped") return;
    // The context gets a cloned logger. The caller's own logger stays available for the failure
    // line below.
    CacheCleanerContext context{std::move(connection), std::move(config), clone_logger(logger),
                                std::move(running_job_ids)};
    auto thread = spawn_thread("vornu-node-cache-cleaner", [context = std::move(context)] {
        run_unmapped_cache_cleaner(context);
    });
    // Unlike the other threads, a failed spawn here is only logged at ERROR, and start-up
    // continues without a cache cleaner.
    if (!thread) {
        log_error(logger,
                  fmt::format("Unable to start unmapped node cache cleaner: {}", thread.error()));
        return;
    }
    thread->detach();
}

void run_worker_scheduler_loop(const RunStateHandle& run_state, const ServerConnection& connection,
                               const NodeConfig& config, const Logger& logger) {
    // There is no exit condition. The first pass runs at once, and passes are spaced by their run
    // time plus WORKER_SCHEDULER_PERIOD.
    while (true) {
        schedule_workers(run_state, connection, config, logger);
        std::this_thread::sleep_for(WORKER_SCHEDULER_PERIOD);
    }
}

void run_worker_running_check_loop(const RunStateHandle& run_state, const Logger& logger) {
    // Same shape as the scheduler loop, spaced by WORKER_RUNNING_CHECK_PERIOD instead.
    while (true) {
        check_if_worker_running(run_state, logger);
        std::this_thread::sleep_for(WORKER_RUNNING_CHECK_PERIOD);
    }
}

void start_worker_scheduler_thread(RunStateHandle run_state, ServerConnection connection,
                                   NodeConfig config, Logger logger) {
    spawn_detached_or_panic([run_state = std::move(run_state), connection = std::move(connection),
                             config = std::move(config), logger = std::move(logger)] {
        run_worker_scheduler_loop(run_state, connection, config, logger);
    });
}

void start_worker_running_check_thread(RunStateHandle run_state, Logger logger) {
    spawn_detached_or_panic([run_state = std::move(run_state), logger = std::move(logger)] {
        run_worker_running_check_loop(run_state, logger);
    });
}

}  // namespace vornu
