/*
 * Drives one worker. Each pass resets the worker's visible status, asks the server for a task and
 * decodes the reply. It then stops, pauses and asks again, or runs the job body chosen by worker
 * type. An unmapped node first publishes the job's path translators and creates their node
 * folders. Any error from a request, decode, preparation or body ends the loop through
 * end_with_error.
 */
#include "node/workers/lifecycle/worker_loop.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/config/env_config.h"
#include "core/json_access.h"
#include "core/json_errors.h"
#include "core/os_error.h"
#include "node/utils/json_posts.h"
#include "node/utils/update_job.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {
namespace {

// Returns the value at a JSON pointer, or the fallback when the pointer does not resolve, so a
// task without "/outObj/job" still yields an empty object.
Json pointer_or(const Json& value, const char* pointer, Json fallback) {
    const Json::json_pointer at(pointer);
    if (!value.contains(at)) return fallback;
    return value.at(at);
}

void set_status(const WorkerStateHandle& state, const std::string& status,
                std::optional<double> percentage = std::nullopt) {
    WorkerStatusUpdate update;
    update.status = status;
    update.percentage = percentage;
    update_worker_status(state, update);
}

// Clears every per-task field at the start of each pass, so nothing from the previous task stays
// visible while the next one is requested.
void set_pass_start(const WorkerStateHandle& state) {
    WorkerStatusUpdate update;
    update.status = "Getting new task...";
    update.file = "Getting new task...";
    update.ETA = "Calc...";
    update.percentage = 0;
    update.fps = 0;
    update.outputFileSizeInGbytes = 0;
    update.estSize = 0;
    update.workerLog = "";
    update.CLIType = "";
    update.preset = "";
    update.workDir = "";
    update.job = Json::object();
    update.sourcefileSizeInGbytes = 0;
    update.originalfileSizeInGbytes = 0;
    update.isFlowWorker = false;
    update_worker_status(state, update);
}

void set_task_received(const WorkerStateHandle& state, const Json& task, const Json& job) {
    WorkerStatusUpdate update;
    update.file = json_get_string_at(task, "/outObj/originalLibraryFile/file");
    update.ETA = "Calc...";
    update.percentage = 0;
    update.job = job;
    update_worker_status(state, update);
}

// Any failure of a pass or of the job body ends the worker.
void end_with_error(const WorkerJobContext& context, const std::string& error) {
    // A pending kill turns the failure into a cancellation, logged as a warning with status
    // Cancelled instead of an error with status Error; either way the error text becomes the
    // worker log.
    std::string status = "Error";
    if (has_kill_request(context.workerState)) {
        log_warn(context.logger, fmt::format("Worker {} stopped: {}", context.workerId, error));
        status = "Cancelled";
    } else {
        log_error(context.logger, fmt::format("Worker {} failed: {}", context.workerId, error));
    }
    WorkerStatusUpdate update;
    update.status = status;
    update.workerLog = error;
    update_worker_status(context.workerState, update);
}

enum class PassEnd { Again, AgainAfterTask, Stop };

// One request and what follows it; an error goes to the caller's error step.
Result<PassEnd> run_pass(const WorkerJobContext& context, const std::string& priority_file_id,
                         bool verbose, const WorkerLoopHooks& hooks) {
    const Json request = get_new_task_request(context.nodeConfig.nodeID, context.workerId,
                                              context.workerType, priority_file_id);
    const TextReply reply =
        post_json_with_retry(context.connection, GET_NEW_TASK_PATH, request, false);
    // Any status outside 200–299 ends the worker, with the status and the reply text in the error.
    if (reply.status < 200 || reply.status > 299)
        return make_error(fmt::format("Server returned HTTP {}: {}", reply.status, reply.text));
    auto decoded = decode_get_new_task_reply(reply.text);
    if (!decoded) return make_error(decoded.error());

    // For replies without a task, kinds containing "queueCompleted" stop the worker as "No tasks";
    // this includes the empty-array reply, because matching is by substring. Every other kind
    // waits NO_TASK_PAUSE (200 ms) and asks again.
    if (!decoded->task) {
        const std::string& kind = decoded->kind;
        const bool completed = kind.find("queueCompleted") != std::string::npos;
        const bool request_new = kind.find("requestNewItem") != std::string::npos;
        if (verbose && (completed || request_new))
            log_warn(context.logger, fmt::format("{}: {}", context.workerId, kind));
        if (completed) {
            set_status(context.workerState, "No tasks");
            return PassEnd::Stop;
        }
        hooks.sleep(NO_TASK_PAUSE);
        return PassEnd::Again;
    }

    const Json& task = *decoded->task;
    const Json job = pointer_or(task, "/outObj/job", Json::object());
    set_task_received(context.workerState, task, job);
    // The translators must be published and the folders created before the body translates any
    // path; a failure here ends the worker before any report line is sent.
    if (is_unmapped_node(context.nodeConfig)) {
        if (Status prepared = prepare_unmapped_node_paths(context.nodeConfig, task); !prepared)
            return make_error(prepared.error());
    }
    set_status(context.workerState, "New task received");
    update_job_report(context.connection, job,
                      fmt::format("[Step N01] [{}] Node relay received job", app_version()));
    update_job_report(context.connection, job,
                      json_dump_compact(redact_config_secrets(env_config_or_empty())));
    update_job_report(context.connection, job,
                      "Node relay sending job to worker:" + context.workerId);

    const WorkerJobBody* body = nullptr;
    // The body is chosen by substring, health check first, so a type containing both words runs
    // the health check.
    if (context.workerType.find("healthcheck") != std::string::npos) {
        body = &hooks.bodies.run_healthcheck;
    } else if (context.workerType.find("transcode") != std::string::npos) {
        body = &hooks.bodies.analyse_file;
    } else {
        return make_error("Unsupported worker type: " + context.workerType);
    }
    if (Status done = (*body)(context, task); !done) return make_error(done.error());

    // A kill that arrived during the body is reported as Cancelled at 0% rather than Finished.
    if (has_kill_request(context.workerState)) {
        set_status(context.workerState, "Cancelled", 0);
        return PassEnd::Stop;
    }
    set_status(context.workerState, "Finished", 100);
    // A worker serving a priority file stops after that one task instead of asking again.
    if (has_priority_file(context.workerState)) return PassEnd::Stop;
    return PassEnd::AgainAfterTask;
}

}  // namespace

Json get_new_task_request(const std::string& node_id, const std::string& worker_id,
                          const std::string& worker_type, const std::string& priority_file_id) {
    Json request = Json::object();
    request["nodeID"] = node_id;
    request["workerID"] = worker_id;
    request["workerType"] = worker_type;
    if (!priority_file_id.empty())
        request["automation"] = Json{{"priorityFileId", priority_file_id}};
    return request;
}

Result<GetNewTaskReply> decode_get_new_task_reply(const std::string& body) {
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const Json::parse_error& e) {
        return make_error(e.what());
    }
    // Only an array is accepted, and its first item is the kind. Only "newFile" needs a second
    // item, the task, which is moved out. Any other kind returns with no task: for example,
    // ["requestNewItem"] makes the loop wait and ask again.
    if (!reply.is_array()) return make_error(json_invalid_type(reply, kExpectSequence));
    if (reply.empty()) return GetNewTaskReply{"queueCompleted: empty task response", std::nullopt};
    if (!reply[0].is_string())
        return make_error("get-new-task response first item is not a string");
    GetNewTaskReply decoded{reply[0].get<std::string>(), std::nullopt};
    if (decoded.kind == "newFile") {
        if (reply.size() < 2) return make_error("get-new-task newFile response is missing args");
        decoded.task = std::move(reply[1]);
    }
    return decoded;
}

Status prepare_unmapped_node_paths(const NodeConfig& config, const Json& task) {
    const Json settings = pointer_or(task, "/librarySettings", nullptr);
    const std::string folder = json_get_string_at(settings, "/folder");
    const std::string& cache_root = config.unmappedNodeCache;
    // This is a prefix test: with cache root "/cache", the folder "/cache/lib" needs nothing,
    // while "/mnt/lib" gets translators. The base list comes from get_path_translators, so
    // translators already published in the environment are carried forward.
    if (folder.compare(0, cache_root.size(), cache_root) == 0) return {};
    const UnmappedPathTranslators built = build_unmapped_path_translators(
        folder, json_get_string_at(settings, "/cache"), cache_root, get_path_translators(config));
    Json list = Json::array();
    for (const auto& translator : built.list)
        list.push_back(serialize_path_translator(translator));
    // The whole list replaces the environment's "pathTranslators", which get_path_translators
    // reads for later path work.
    set_env_config_value("pathTranslators", std::move(list));
    // Creates the node-side folders of the folder and cache translators when they are missing. A
    // failed existence check falls through to create_directories, and only that call's error ends
    // the preparation.
    for (const IpathTranslators* made : {&built.folder, &built.cache}) {
        std::error_code error;
        if (std::filesystem::exists(made->node, error)) continue;
        std::filesystem::create_directories(made->node, error);
        if (error) return make_error(os_error_text(error.value()));
    }
    return {};
}

void run_worker_loop(const ServerConnection& connection, const NodeConfig& config,
                     const RuntimePaths& paths, const Logger& logger,
                     const WorkerStateHandle& state) {
    run_worker_loop(connection, config, paths, logger, state, WorkerLoopHooks{});
}

void run_worker_loop(const ServerConnection& connection, const NodeConfig& config,
                     const RuntimePaths& paths, const Logger& logger,
                     const WorkerStateHandle& state, const WorkerLoopHooks& hooks) {
    // The context carries the hooks' sleeper, so job bodies pause through the same sleeper as the
    // loop; worker id, type and the verdict flag are read once here.
    const WorkerJobContext context{connection,
                                   config,
                                   paths,
                                   logger,
                                   state,
                                   get_worker_id(state),
                                   get_worker_type(state),
                                   get_log_verdict_not_required(state),
                                   hooks.sleep};
    for (;;) {
        // Kill and idle are checked before every request, so a worker marked idle returns with
        // status "Idle" and an empty file name without asking the server again.
        if (has_kill_request(state)) {
            set_status(state, "Cancelled", 0);
            return;
        }
        if (is_worker_idle(state)) {
            WorkerStatusUpdate update;
            update.status = "Idle";
            update.file = "";
            update.percentage = 0;
            update_worker_status(state, update);
            return;
        }
        const std::string priority_file_id = get_priority_file_id(state);
        const bool verbose = is_worker_verbose(state);
        if (verbose) {
            log_info(logger, "verbose:Item request received");
            log_info(logger, "verbose:Getting new task");
        }
        set_pass_start(state);
        const Result<PassEnd> pass = run_pass(context, priority_file_id, verbose, hooks);
        if (!pass) {
            end_with_error(context, pass.error());
            return;
        }
        if (*pass == PassEnd::Stop) return;
        if (*pass == PassEnd::AgainAfterTask) hooks.sleep(FINISHED_TASK_PAUSE);
    }
}

}  // namespace vornu
