/*
 * Builds and runs the health check of one library file. build_healthcheck_command picks
 * HandBrakeCLI's scan or an ffmpeg decode into a null muxer from the library settings, adding
 * hardware decoding for a GPU worker. run_healthcheck drives the item through task parsing, path
 * translation, library scan, pre-processing, scan choice, stop check, command build and tool run.
 * It then hands the outcome to the finishing helpers of item_finish. Both share the
 * cache-file-derived output path, which the run also passes to the deletion guard.
 */
#include "node/workers/classic/healthcheck_job.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/cache_file_name.h"
#include "core/cli_args.h"
#include "core/json_access.h"
#include "core/logger.h"
#include "core/tool_paths.h"
#include "node/workers/classic/item_finish.h"
#include "node/workers/classic/pre_process.h"
#include "node/workers/classic/replace_container.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "node/workers/item_files/finish_deletions.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/item_files/received_file_steps.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/records/file_record_helpers.h"
#include "node/workers/state/append_worker_log_line.h"
#include "node/workers/state/worker_runtime_state.h"
#include "node/workers/tool_runs/cli_progress_handler.h"
#include "node/workers/tool_runs/read_frame_count.h"
#include "node/workers/tool_runs/subworker.h"

namespace vornu {
namespace {

// True for the empty string too, since find_first_not_of then finds nothing.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Sends one line to the job's worker log on the server under this worker's id.
void report(const WorkerJobContext& context, const Json& job, const std::string& text) {
    append_worker_log_line(context.connection, context.workerId, job, text);
}

}  // namespace

// Matching is exact and case-sensitive; any other value, including "nvenc", "-" or an empty
// selection, gets the nvdec arguments of the last line.
std::string hwaccel_input_args(const std::string& gpu_select) {
    if (gpu_select == "vaapi")
        return "-hwaccel vaapi -hwaccel_output_format vaapi -hwaccel_device /dev/dri/renderD128";
    if (gpu_select == "amf") return "-hwaccel d3d11va";
    if (gpu_select == "qsv") return "-hwaccel qsv";
    if (gpu_select == "videotoolbox") return "-hwaccel videotoolbox";
    if (gpu_select == "rkmpp") return "-hwaccel rkmpp";
    return "-hwaccel nvdec -hwaccel_output_format cuda";
}

Result<CliCommand> build_healthcheck_command(const WorkerJobContext& context,
                                             const HealthcheckCommandInput& in) {
    // The node path is what the tool reads, so a blank one ends the build before any cache name is
    // made.
    if (is_blank(in.nodeSourcePath))
        return make_error("Healthcheck task is missing source file path");
    // The cache name is built with the source's own container as its extension, e.g. ".mkv" for an
    // mkv source, and then goes through replace_container with ".mp4" before translation to a node
    // path.
    const std::string container = container_from_path(in.serverSourcePath);
    const std::string cache_file = make_cache_file_name(
        in.serverSourcePath, json_get_string(in.outObj, "workDir"), "." + container);
    const std::string output = translate_job_path_to_node(context.nodeConfig, in.librarySettings,
                                                          replace_container(cache_file, ".mp4"));

    CliCommand command;
    command.outputPath = output;
    // HandBrake's scan wins when both scans are enabled; the preset field records only "--scan".
    if (json_get_bool(in.librarySettings, "handbrakescan")) {
        command.cliPath =
            resolve_handbrake_path(context.nodeConfig.handbrakePath, context.runtimePaths);
        command.args = {"-i", in.nodeSourcePath, "-o", output, "--scan"};
        command.cliType = "handbrake";
        command.preset = "--scan";
        return command;
    }
    // With neither flag set the build fails, and run_healthcheck turns that failure into a
    // healthcheckError item end.
    if (!json_get_bool(in.librarySettings, "ffmpegscan"))
        return make_error("Healthcheck task has neither handbrakescan nor ffmpegscan enabled");

    // Arguments are gathered as strings so the preset can show them joined; they are split into
    // argv only afterwards.
    std::string input_args = HEALTHCHECK_FFMPEG_INPUT_ARGS;
    std::string output_args = HEALTHCHECK_FFMPEG_OUTPUT_ARGS;
    std::string extra_input;
    std::string extra_output;
    // Only the exact worker type healthcheckgpu gets hardware decoding and the GPU extra-argument
    // fields; every other type reads the CPU fields.
    if (in.workerType == "healthcheckgpu") {
        input_args += " " + hwaccel_input_args(json_get_string(in.task, "gpuSelect"));
        extra_input = json_get_string(in.task, "thoroughHealthCheckGpuExtraInputArgs");
        extra_output = json_get_string(in.task, "thoroughHealthCheckGpuExtraArgs");
    } else {
        extra_input = json_get_string(in.task, "thoroughHealthCheckCpuExtraInputArgs");
        extra_output = json_get_string(in.task, "thoroughHealthCheckCpuExtraArgs");
    }
    // Blank extras are dropped so no stray space enters the joined strings.
    if (!is_blank(extra_input)) input_args += " " + extra_input;
    if (!is_blank(extra_output)) output_args += " " + extra_output;

    command.cliPath = resolve_ffmpeg_path(context.nodeConfig.ffmpegPath, context.runtimePaths);
    // The argv order is input options, -i and the source, output options, then the output path
    // last, since ffmpeg applies options to the file that follows them.
    command.args = split_cli_args(input_args);
    command.args.push_back("-i");
    command.args.push_back(in.nodeSourcePath);
    for (std::string& arg : split_cli_args(output_args))
        command.args.push_back(std::move(arg));
    command.args.push_back(output);
    command.cliType = "ffmpeg";
    // For a CPU check with no extras the preset reads "-stats -v error, -f null
    // -max_muxing_queue_size 9999".
    command.preset = input_args + ", " + output_args;
    return command;
}

Status run_healthcheck(const WorkerJobContext& worker, const Json& task) {
    // item_job_context derives the context used for the rest of the item; the caller's context is
    // not read after this line.
    const WorkerJobContext context = item_job_context(worker);
    // A task that cannot be split into its parts fails with the split's error before any job
    // config is read.
    auto parts = split_new_task_args(task);
    if (!parts) return Error{parts.error()};
    const Json& out_obj = parts->outObj;
    const Json& library_settings = parts->librarySettings;
    const Json& job = parts->job;

    read_worker_job_config(context, task, out_obj, job);
    // On a failed translation the item is marked errored, and the true argument skips path
    // translation in that report as well.
    if (!translate_job_objects_to_node(context.connection, context.nodeConfig, context.workerId,
                                       out_obj, library_settings)) {
        // Json(nullptr) stands in when outObj has no lastCompletedCacheFile, so mark_job_error
        // gets a value either way.
        const Json last = out_obj.is_object() && out_obj.contains("lastCompletedCacheFile")
                              ? out_obj["lastCompletedCacheFile"]
                              : Json(nullptr);
        return mark_job_error(context, parts->originalLibraryFile, last, job, true);
    }
    report_library_settings(context, library_settings, job);

    const auto to_node = [&](const std::string& path) {
        return translate_job_path_to_node(context.nodeConfig, library_settings, path);
    };
    const std::string work_dir = to_node(json_get_string(out_obj, "workDir"));

    // The library file's scan stands for the check's own scan of it while it is unchanged.
    JobScanCache scan_cache;
    const Json scanned = scan_library_file(context, true, task, library_settings, job,
                                           parts->originalLibraryFile, &scan_cache);
    // The record's _id is its path; file is read instead when _id comes back blank.
    std::string scanned_path = json_get_string(scanned, "_id");
    if (is_blank(scanned_path)) scanned_path = json_get_string(scanned, "file");
    const std::string library_node_path = to_node(scanned_path);

    const std::string server_source = job_file_paths(out_obj);
    const std::string node_source = to_node(server_source);
    Json record;
    // The check's record is the last completed cache file when outObj holds one with a non-blank
    // string path, otherwise the fresh scan; either one then goes through with_file_id_and_path
    // with the node source.
    const Json::json_pointer last_file("/lastCompletedCacheFile/file");
    if (out_obj.is_object() && out_obj.contains(last_file) && out_obj.at(last_file).is_string() &&
        !is_blank(out_obj.at(last_file).get<std::string>()))
        record = current_file_object(out_obj);
    else
        record = scanned;
    record = with_file_id_and_path(std::move(record), node_source);

    announce_source_file(context, job, node_source, work_dir);
    // A blank workDir skips creation; a failed creation is logged and reported but does not end
    // the check.
    if (!is_blank(work_dir)) {
        std::error_code ec;
        std::filesystem::create_directories(work_dir, ec);
        if (ec) {
            const std::string line =
                fmt::format("Unable to create work directory: \"{}\": {}", work_dir, ec.message());
            log_error(context.logger, line);
            report(context, job, line);
        }
    }

    // Pre-processing sees the scanned library record, no last cache file and no cache path, as
    // cycle 1 of a health check.
    const Json no_last(nullptr);
    const PreProcessRequest request{
        .job = job,
        .fileRecord = scanned,
        .lastCompletedCacheFile = no_last,
        .serverPath = server_source,
        .sourcePath = node_source,
        .libraryNodePath = library_node_path,
        .libraryFolder = library_folder_on_node(context.nodeConfig, library_settings),
        .cachePath = std::nullopt,
        .cycle = 1,
        .isHealthCheck = true};
    auto pre = pre_process_file(context, request);
    if (!pre) return Error{pre.error()};
    // When pre-processing declines the file the check returns success status with no finishing
    // call made here.
    if (!pre->proceed) return {};

    report_plugins_step(context, job, 1);
    // The chosen record feeds the frame count and the progress handler, and shares scan_cache with
    // the library scan above.
    const Json file_record = choose_healthcheck_scan(context, task, library_settings, job, record,
                                                     node_source, &scan_cache);
    // A stop abandons the scan's requests: the check's tool never starts.
    const Result<bool> stopped = end_if_stop_requested(context, request);
    // A failed stop check is returned as the item's error; a stop returns early with no finishing
    // call here.
    if (!stopped) return Error{stopped.error()};
    if (*stopped) return {};
    update_worker_status(context.workerState, {.status = std::string("Processing")});
    // The frame count is checked from the chosen record before the command is built.
    check_file_frame_count(context, job, read_frame_count(file_record));
    report(context, job, "Determining healthcheck command");

    auto command = build_healthcheck_command(context, {.task = task,
                                                       .librarySettings = library_settings,
                                                       .outObj = out_obj,
                                                       .workerType = context.workerType,
                                                       .serverSourcePath = server_source,
                                                       .nodeSourcePath = node_source});
    // A build failure ends the item as healthcheckError with the build's message, against the
    // scanned library record.
    if (!command) {
        return end_item_processing_with_file(context.connection, context.nodeConfig,
                                             context.workerId, scanned, job, "healthcheckError",
                                             command.error(), std::nullopt, false);
    }
    // Both success paths of the builder set outputPath, so the empty fallback only covers an unset
    // optional.
    const std::string output = command->outputPath.value_or("");
    prepare_command_and_args(context, {.job = job,
                                       .cacheFileStem = work_dir,
                                       .cacheFilePath = output,
                                       .cliArgs = command->args,
                                       .sourceFileSize = pre->sourceSizeGb,
                                       .cycle = 1});
    log_safety_check_passed(context, job);
    (void)launch_subworker(context,
                           {.percentage = std::nullopt,
                            .workerLog = join_cli_args_for_log(command->cliPath, command->args),
                            .job = job,
                            .command = *command,
                            .cycle = 1});
    const CliProgressHandles progress =
        make_cli_progress_handler(context, job, task, *command, file_record);
    // The guard records the output's identity before the tool runs, so the error finish can tell a
    // file that already stood there from one this run made.
    const OutputDeletionGuard guard{.inputPath = node_source,
                                    .libraryPath = library_node_path,
                                    .preexistingOutput = file_identity(output)};
    const Result<CliRunOutcome> run =
        run_cli_command(*command, context.workerState, progress.callback);
    // The error marker the progress handler raises fails the check even when the tool exits
    // successfully.
    const bool error_flag = ffmpeg_error_detected(progress.errorFlag);
    const bool log_full = json_get_bool(task, "logFullCliOutput");
    const SubworkerOutcome outcome =
        healthcheck_outcome_from_subworker(context, job, run, log_full, error_flag);

    // The same extra text goes to both the success and the error finish.
    const std::string extra = "Subworker exited null";
    // Only healthcheckSuccess takes this path; healthcheckError and healthcheckCancelled both go
    // to finish_item_with_error, which dispatches on the kind.
    if (outcome.kind == "healthcheckSuccess") {
        log_info(context.logger, fmt::format("Worker {} completed healthcheck for {}",
                                             context.workerId, node_source));
        auto ended =
            handle_worker_success(context, HealthcheckSuccessFinish{.cycle = 1,
                                                                    .extraReportText = extra,
                                                                    .job = job,
                                                                    .libraryFileRecord = scanned,
                                                                    .stagedLog = ""});
        if (!ended) return Error{ended.error()};
        return {};
    }
    log_warn(context.logger, fmt::format("Worker {} healthcheck failed for {}: {}",
                                         context.workerId, node_source, outcome.message));
    // The error finish gets no last cache file and no plugin decision, and isHealthCheck keeps it
    // from raising the missing-output alert.
    return finish_item_with_error(context, {.job = job,
                                            .libraryFileRecord = scanned,
                                            .lastCompletedCacheFile = Json(nullptr),
                                            .inputPath = node_source,
                                            .outputPath = output,
                                            .kind = outcome.kind,
                                            .message = outcome.message,
                                            .lastCliCommand = "",
                                            .decision = std::nullopt,
                                            .extraReportText = extra,
                                            .cycle = 1,
                                            .isHealthCheck = true,
                                            .deletionGuard = guard,
                                            .sleep = context.pause});
}

}  // namespace vornu
