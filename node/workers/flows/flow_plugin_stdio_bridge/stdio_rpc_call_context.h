// What every runner call of one plugin runner session may use: the record
// the session builds once and copies into each request thread.
//
// Copies share only the logger's lock, the worker-update handler and the
// worker's stop check (both callable from several threads at once) and the
// session's end flag; everything else is each thread's own.
// forward_worker_update hands a status value to the worker as
// {"type":"updateWorker","payload": value}.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

using WorkerUpdateHandler = std::function<void(const Json&)>;

struct StdioRpcCallContext {
    ServerConnection connection;
    NodeConfig config;
    Logger logger;
    std::filesystem::path app_root;
    std::filesystem::path plugins_dir;
    std::string worker_id;
    Json job;
    Json original_library_file;
    std::string library_folder;  // of the job, as the node really sees it
    std::shared_ptr<const WorkerUpdateHandler> worker_update;
    // Set when the session has returned: server calls stop retrying then.
    std::shared_ptr<std::atomic<bool>> session_ended = std::make_shared<std::atomic<bool>>(false);
    // The worker's kill or cancel, as the session polls it; none: no stop.
    std::shared_ptr<const std::function<bool()>> worker_stop;
};

// A runner outcome or call failure: the text, and details from the runner's reply.
struct RunnerCallError {
    std::string message;
    std::optional<Json> details;
};

Json worker_update_message(const Json& payload);

void forward_worker_update(const StdioRpcCallContext& context, const Json& payload);

// For a long call (the working file's download) to poll: true once the
// worker is asked to stop or the session has ended, when no one waits for
// the call's answer any more.
std::function<bool()> call_stop_requested(const StdioRpcCallContext& context);

}  // namespace vornu
