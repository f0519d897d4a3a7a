// One worker running one task through the worker loop and the real job
// bodies, against its own fake server, on a mapped node whose server and
// node paths are the same: the item's requests, verdicts and report lines
// read back afterwards.
//
// The loop runs on the test's thread (it is the worker's thread) and ends
// when the server answers "queueCompleted" after the task. The node's
// request queue is drained before the rig goes, so no report part outlives
// the session.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/worker_runtime_state.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu::test {

// Waits (at most 30 s) until the node's request queue has sent everything.
void wait_until_job_reports_sent();

class JobBodyRig {
  public:
    JobBodyRig();
    ~JobBodyRig();

    // Runs the loop with this one task; returns the worker's state shown last.
    // `log_not_required`: the worker records "tNq" verdicts.
    Json run_task(const std::string& worker_type, const Json& task, bool log_not_required = false);
    // The same in two steps, for a loop on a thread of the test's own: the
    // worker's state, then the loop on it.
    void make_state(const std::string& worker_type, bool log_not_required = false);
    Json run_loop(const Json& task);

    // The body of the item end ("obj" of the item-proc-end post), null when
    // none was sent.
    Json item_end() const;
    // The "data" of each database request of that collection and mode.
    std::vector<Json> crud_requests(const std::string& collection, const std::string& mode) const;
    // The verdict codes recorded (waits up to 10 s for `expected` of them).
    std::vector<std::string> verdicts(size_t expected) const;
    // The report lines, once `last` (without the worker prefix) has arrived,
    // each without the "Worker[w1]:" prefix.
    std::vector<std::string> report_lines(const std::string& last) const;
    // Every report line sent so far, the same way (the node's queue drained).
    std::vector<std::string> all_report_lines() const;

    // Classic plugins run through the real runner, with the test plugins of
    // tests/fixtures/plugins (see plugin_app_tree.h).
    void use_plugin_runner();

    // Once a report line equal to `line` (without the worker prefix) has
    // arrived, stores a stop request of `kind` with `cause` for the worker.
    std::thread stop_on_line(const std::string& line, const std::string& cause,
                             WorkerKillKind kind = WorkerKillKind::Cancel);

    // Database requests answered by the server's document store rather than
    // by the rig's blanket empty reply.
    void answer_database_from_store();

    // Every pause between retries of a request stores a user's cancel; the
    // fifth also calls `give_in` (which makes the server answer), so a loop
    // that would retry for ever ends.
    void cancel_in_retry_pauses(std::function<void()> give_in);
    // The worker's last state says "Cancelled" and the item ended with
    // `status`, the user's cancel reason as its staged log.
    ::testing::AssertionResult ended_cancelled_by_user(const Json& end_state,
                                                       const std::string& status) const;

    EnvGuard env;
    TempDir dir;
    LogCapture log;
    FakeServerSession server;
    RuntimePaths paths;  // empty unless the test runs plugins
    NodeConfig config;
    ServerConnection connection;
    WorkerStateHandle state;
};

// The pids of live processes whose command line mentions `text`.
std::vector<int> processes_mentioning(const std::string& text);

// A library folder `lib` and a work folder under `cache` of the rig, and a
// task for `source` (a file in the library) with these library settings.
Json rig_task(const JobBodyRig& rig, const std::string& source, Json library_settings,
              Json extra = Json::object());
// The same with `lib` and `cache` under `root`, for a node run elsewhere.
Json rig_task(const std::string& root, const std::string& source, Json library_settings,
              Json extra = Json::object());

}  // namespace vornu::test
