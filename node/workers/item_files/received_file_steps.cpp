/*
 * Writes the worker lines for a received job's early steps: the W01 receipt with the worker's
 * config, the W04 command preparation, the transcode arguments and source size, the safety check,
 * the frame count and a read/write probe. Every function reports through append_worker_log_line.
 * check_path_read_write also opens the path and logs a failure to the node's log.
 * prepare_command_and_args writes the W04 lines before the argument lines.
 */
#include "node/workers/item_files/received_file_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/cli_args.h"
#include "core/json_access.h"
#include "core/os_error.h"
#include "core/tool_paths.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// Each config entry becomes its own single-key object, so each report line reads like
// {"gpuSelect":"…"}.
Json one_key(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

// Nothing inside is escaped, so a quote in the text shows as it stands.
std::string in_quotes(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

void read_worker_job_config(const WorkerJobContext& context, const Json& args, const Json& out_obj,
                            const Json& job) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, job, text);
    };
    // original stays empty unless /originalLibraryFile/file holds a string, and W01 then reads
    // original: "".
    std::string original;
    const Json::json_pointer at("/originalLibraryFile/file");
    if (out_obj.is_object() && out_obj.contains(at) && out_obj.at(at).is_string())
        original = out_obj.at(at).get<std::string>();
    report("[Step W01] Received file, original: " + in_quotes(original));

    const NodeConfig& config = context.nodeConfig;
    const RuntimePaths& paths = context.runtimePaths;
    // The array's order is the report's order. The three tool paths are the ones resolved against
    // the runtime paths, not the raw config values.
    const Json lines[] = {
        one_key("workerType", context.workerType),
        one_key("ffmpegPath", resolve_ffmpeg_path(config.ffmpegPath, paths)),
        one_key("handbrakePath", resolve_handbrake_path(config.handbrakePath, paths)),
        one_key("mkvpropeditPath", resolve_mkvpropedit_path(config.mkvpropeditPath, paths)),
        one_key("gpuSelect", json_get_string(args, "gpuSelect")),
        one_key("allowGpuDoCpu", json_get_bool(args, "allowGpuDoCpu")),
        one_key("thoroughHealthCheckCpuExtraInputArgs",
                json_get_string(args, "thoroughHealthCheckCpuExtraInputArgs")),
        one_key("thoroughHealthCheckGpuExtraInputArgs",
                json_get_string(args, "thoroughHealthCheckGpuExtraInputArgs")),
        one_key("thoroughHealthCheckCpuExtraArgs",
                json_get_string(args, "thoroughHealthCheckCpuExtraArgs")),
        one_key("thoroughHealthCheckGpuExtraArgs",
                json_get_string(args, "thoroughHealthCheckGpuExtraArgs")),
        one_key("logFullCliOutput", json_get_bool(args, "logFullCliOutput")),
        one_key("runMkvpropedit", json_get_bool(args, "runMkvpropedit")),
        one_key("dontCleanWorkerCacheFolder", json_get_bool(args, "dontCleanWorkerCacheFolder")),
    };
    for (const Json& line : lines)
        report(json_dump_compact(line));
}

void prepare_command(const WorkerJobContext& context, const Json& job, uint32_t cycle,
                     const std::string& cache_file_stem, const std::string& cache_file_path) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, job, text);
    };
    // The cycle number goes into the tag: cycle 2 gives "[Step W04] [C2] Preparing command".
    report(fmt::format("[Step W04] [C{}] Preparing command", cycle));
    report("Cache file stem: " + in_quotes(cache_file_stem));
    report("Cache file path: " + in_quotes(cache_file_path));
}

void create_transcode_args(const WorkerJobContext& context, const CommandPreparation& preparation) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, preparation.job, text);
    };
    report("Create transcode args");
    report("Args: " + join_cli_args_for_log(std::nullopt, preparation.cliArgs));
    report("Getting source file size");
    // fmt writes the shortest text that reads back as the same number ("2", "1.5").
    report(fmt::format("Source file size: {}", preparation.sourceFileSize));
    // This line only announces the check; its result is written separately by
    // log_safety_check_passed.
    report(
        "Performing safety check on worker config to see if old transcode args/container "
        "match new ones");
}

void prepare_command_and_args(const WorkerJobContext& context,
                              const CommandPreparation& preparation) {
    prepare_command(context, preparation.job, preparation.cycle, preparation.cacheFileStem,
                    preparation.cacheFilePath);
    create_transcode_args(context, preparation);
}

void log_safety_check_passed(const WorkerJobContext& context, const Json& job) {
    append_worker_log_line(context.connection, context.workerId, job,
                           "Safety check complete, all good");
}

void check_file_frame_count(const WorkerJobContext& context, const Json& job, int64_t frames) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, job, text);
    };
    report("Updating Node relay: Processing");
    report("[1/2] Checking file frame count");
    // The count is printed exactly as given, a negative value included.
    report(fmt::format("[2/2] Frame count {}", frames));
}

// The file is opened for reading and writing, then closed at once, so a read-only file or folder
// reports an error. A failure is only reported and logged; nothing tells the caller.
void check_path_read_write(const WorkerJobContext& context, const Json& job,
                           const std::string& path) {
    // Non-blocking: a FIFO at the path must not hold the worker.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        append_worker_log_line(context.connection, context.workerId, job,
                               "[1/2] R/W success:" + in_quotes(path));
        return;
    }
    // errno is read right after the failed open, before the logging calls can change it.
    const std::string error = os_error_text(errno);
    append_worker_log_line(context.connection, context.workerId, job,
                           "[1/2] R/W [-error-]:" + in_quotes(path) + ":" + error);
    log_error(context.logger, error);
}

}  // namespace vornu
