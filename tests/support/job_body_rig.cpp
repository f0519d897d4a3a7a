/*
 * Runs one task through the real worker loop against a fake server that answers every POST with an
 * empty object unless a test overrides a path. run_loop queues one "newFile" reply carrying the
 * task, then "queueCompleted", so the loop takes the task and then ends on the test's thread. The
 * readers scan the server's recorded requests for the item end, database writes, verdicts and
 * report lines; the destructor drains the node's request queue so no report outlives the session.
 */
#include "tests/support/job_body_rig.h"

#include <filesystem>
#include <thread>

#include "node/utils/request_queue.h"
#include "node/workers/lifecycle/worker_loop.h"
#include "tests/support/job_reports.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"

namespace vornu::test {
namespace {

using namespace std::chrono_literals;

Json reply(const Json& body) {
    return Json{{"status", 200}, {"body", body}};
}

Json request_data(const Json& record) {
    // Parses without throwing; a non-object body or one without "data" gives null.
    const Json body = Json::parse(record["body"].get<std::string>(), nullptr, false);
    return body.is_object() && body.contains("data") ? body["data"] : Json(nullptr);
}

}  // namespace

void wait_until_job_reports_sent() {
    poll_until([] {
        const RequestQueueState queue = REQUEST_QUEUE().state();
        // Sent means the queue is empty and nothing is in flight, since an entry taken off for
        // sending is no longer counted among the entries.
        return queue.entries == 0 && !queue.processing;
    });
}

JobBodyRig::JobBodyRig() {
    env.set("vornuConfig", "{}");
    env.unset("runTests");
    env.unset("verboseLogs");
    // The "*" path is the blanket reply for every POST that has no reply of its own.
    server.set_reply("POST", "*", reply(Json::object()));
    // The URL comes from the local fake server, so parsing is assumed to succeed and is
    // dereferenced unchecked.
    connection = *parse_server_url(server.base_url(), "key");
    connection.logger = log.logger();
    config.nodeID = "node-1";
    config.nodeName = "node-a";
    config.nodeType = "mapped";
}

JobBodyRig::~JobBodyRig() {
    wait_until_job_reports_sent();
    // Verdicts are inserted by detached threads: let them have their replies.
    std::this_thread::sleep_for(300ms);
}

Json JobBodyRig::run_task(const std::string& worker_type, const Json& task, bool log_not_required) {
    make_state(worker_type, log_not_required);
    return run_loop(task);
}

void JobBodyRig::make_state(const std::string& worker_type, bool log_not_required) {
    state = share_worker_state(
        new_worker_runtime_state("w1", worker_type, "", false, log_not_required));
}

Json JobBodyRig::run_loop(const Json& task) {
    // The queued reply answers the first task poll with the task; after it, the fixed reply
    // answers "queueCompleted" and the loop ends.
    server.queue_replies("POST", GET_NEW_TASK_PATH, {reply(Json::array({"newFile", task}))});
    server.set_reply("POST", GET_NEW_TASK_PATH, reply(Json::array({"queueCompleted"})));
    WorkerLoopHooks hooks;
    // Loop pauses return at once so the test does not wait between polls.
    hooks.sleep = [](std::chrono::milliseconds) {};
    run_worker_loop(connection, config, paths, log.logger(), state, hooks);
    return worker_state_to_json(*state->lock());
}

void JobBodyRig::answer_database_from_store() {
    server.set_reply("POST", "/api/v2/cruddb", {{"action", "store"}});
}

void JobBodyRig::cancel_in_retry_pauses(std::function<void()> give_in) {
    // `pauses` lives in the closure, so the count runs across every retry of this connection.
    connection.retry_pause = [this, give_in = std::move(give_in),
                              pauses = 0](std::chrono::milliseconds) mutable {
        state->lock()->killRequest = KillRequest{"user", WorkerKillKind::Cancel};
        // `give_in` runs only on the fifth pause; later pauses still store the cancel but do not
        // call it again.
        if (++pauses == 5) give_in();
    };
}

::testing::AssertionResult JobBodyRig::ended_cancelled_by_user(const Json& end_state,
                                                               const std::string& status) const {
    if (end_state["status"] != "Cancelled")
        return ::testing::AssertionFailure() << "the worker's status: " << end_state["status"];
    const Json end = item_end();
    if (!end.is_object()) return ::testing::AssertionFailure() << "no item end";
    if (end["status"] != status)
        return ::testing::AssertionFailure() << "the item's end: " << end["status"];
    // The staged log need only start with the user's cancel reason; anything after it is allowed.
    if (!end["stagedLog"].get<std::string>().starts_with(CANCEL_REASON_USER))
        return ::testing::AssertionFailure() << "the staged log: " << end["stagedLog"];
    return ::testing::AssertionSuccess();
}

Json JobBodyRig::item_end() const {
    for (const Json& record : server.requests())
        if (record["path"] == "/api/v2/item-proc-end") return request_data(record)["obj"];
    return nullptr;
}

std::vector<Json> JobBodyRig::crud_requests(const std::string& collection,
                                            const std::string& mode) const {
    std::vector<Json> found;
    for (const Json& record : server.requests()) {
        if (record["path"] != "/api/v2/cruddb") continue;
        Json data = request_data(record);
        // A body that is not JSON gives null data, whose value() defaults fail both comparisons.
        if (data.value("collection", "") == collection && data.value("mode", "") == mode)
            found.push_back(std::move(data));
    }
    return found;
}

std::vector<std::string> JobBodyRig::verdicts(size_t expected) const {
    std::vector<std::string> codes;
    poll_until([&] {
        codes.clear();
        for (const Json& data : crud_requests("WorkerVerdictHistoryJSONDB", "insert"))
            codes.push_back(data["obj"].value("t", ""));
        // Codes are gathered again from scratch on each poll until at least `expected` are present
        // or the wait ends.
        return codes.size() >= expected;
    });
    return codes;
}

std::vector<std::string> JobBodyRig::report_lines(const std::string& last) const {
    // Waits for the line with its full "Worker[w1]:" prefix, then strips that prefix from every
    // line.
    return without_test_worker_prefix(wait_for_job_report_line(server, "Worker[w1]:" + last));
}

std::vector<std::string> JobBodyRig::all_report_lines() const {
    wait_until_job_reports_sent();
    return without_test_worker_prefix(job_report_lines(server.requests()));
}

void JobBodyRig::use_plugin_runner() {
    paths = make_plugin_app_tree(dir.path() / "node", env);
}

std::thread JobBodyRig::stop_on_line(const std::string& line, const std::string& cause,
                                     WorkerKillKind kind) {
    // The thread captures `this`, so the rig must outlive it and the test must join it.
    return std::thread([this, line, cause, kind] {
        // The line is reported after run_task has made the state.
        (void)wait_for_job_report_line(server, "Worker[w1]:" + line, std::chrono::seconds(60));
        // The kill request is stored even when the wait timed out, so the worker is stopped after
        // at most 60 s either way.
        state->lock()->killRequest = KillRequest{cause, kind};
    });
}

std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries of /proc are processes; names like "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_proc_file((entry.path() / "cmdline").string()).find(text) != std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

Json rig_task(const JobBodyRig& rig, const std::string& source, Json library_settings, Json extra) {
    return rig_task(rig.dir.str(), source, std::move(library_settings), std::move(extra));
}

Json rig_task(const std::string& root, const std::string& source, Json library_settings,
              Json extra) {
    const std::string work_dir = root + "/cache/vornu-workDir2-j1";
    // The rig's fixed library id, folder and cache override whatever the caller put in these keys.
    library_settings["_id"] = "lib1";
    library_settings["folder"] = root + "/lib";
    library_settings["cache"] = root + "/cache";
    Json task = {{"outObj",
                  {{"_id", source},
                   {"file", source},
                   {"workDir", work_dir},
                   {"job", {{"jobId", "j1"}, {"file", source}, {"footprintId", "fp1"}}},
                   {"originalLibraryFile", {{"_id", source}, {"file", source}, {"DB", "lib1"}}}}},
                 {"librarySettings", std::move(library_settings)}};
    // `extra` keys replace top-level task keys, so "outObj" or "librarySettings" given there wins
    // over the built ones.
    for (auto& [key, value] : extra.items())
        task[key] = value;
    return task;
}

}  // namespace vornu::test
