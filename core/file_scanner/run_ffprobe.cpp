/*
 * Runs ffprobe as a child process and turns what it printed into JSON. run_ffprobe spawns it with
 * the ffprobe_arguments list and tracks it during the run. It captures both output streams within
 * the time limit, then parses, strips stream extradata and rejects an empty object.
 * record_ffprobe_result stores the value or an error status on the record.
 */
#include "core/file_scanner/run_ffprobe.h"

#include <signal.h>

#include <fmt/format.h>

#include <utility>

#include "core/file_scanner/scanner_tool_paths.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {

std::vector<std::string> ffprobe_arguments(const std::string& file_path, bool ffprobe_show_data) {
    std::vector<std::string> args{"-v",   "quiet",        "-print_format",
                                  "json", "-show_format", "-show_streams"};
    if (ffprobe_show_data) args.emplace_back("-show_data");
    args.push_back(file_path);
    return args;
}

Result<Json> run_ffprobe(const std::string& file_path, bool ffprobe_show_data,
                         const ScanContext& context, std::chrono::milliseconds time_limit) {
    SpawnOptions spawn;
    spawn.program = resolve_ffprobe_path(context);
    spawn.args = ffprobe_arguments(file_path, ffprobe_show_data);
    // A media tool reading the terminal from a background group would be stopped.
    spawn.stdin_mode = Stdio::Null;
    // Spawned and waited for on this thread: it dies with the node.
    spawn.parent_death_signal = SIGKILL;
    auto started = spawn_child(spawn);
    // The spawn failure's own cause is dropped; the caller sees only the fixed start message.
    if (!started) return make_error(kFfprobeStartError);
    ChildProcess& child = **started;

    // Listed while it runs: the run reaps the child, killing its tree at the limit.
    ChildTrackingGuard tracking = track_child_process(
        child.pid() > 0, static_cast<uint32_t>(child.pid()), to_utf8_lossy(spawn.program));
    const RunOutput run = capture_child_run(child, time_limit);
    tracking.release();
    // Each stream decoded on its own, standard output first.
    const std::string output = to_utf8_lossy(run.out) + to_utf8_lossy(run.err);

    // The time-out is checked before any parsing, so partial output is never read. The limit is
    // shown in seconds: the default 600000 ms prints as 600.
    if (run.timed_out) {
        return make_error(
            fmt::format("FFprobe did not finish within {} seconds on this file: \"{}\"",
                        static_cast<double>(time_limit.count()) / 1000, file_path));
    }

    Json value;
    try {
        // Surrounding Unicode space is trimmed first. Any text beyond a single JSON value, such as
        // standard error output after it, makes the parse throw.
        value = Json::parse(trim_unicode_space(output));
    } catch (const Json::exception& e) {
        log_error(context.logger, e.what());
        log_error(context.logger, fmt::format("stderr: {}", output));
        return make_error(
            fmt::format("Error while parsing FFprobe output on this file: \"{}\"", file_path));
    }
    // Extradata is removed before the empty-object check, so the check sees the value exactly as
    // it will be returned.
    strip_stream_extradata(value);
    if (value.is_object() && value.empty()) {
        log_error(context.logger, fmt::format("stderr: {}", output));
        return make_error(fmt::format(
            "FFprobe was unable to extract any data from this file: \"{}\" as the FFprobe "
            "result is {{}}",
            file_path));
    }
    return value;
}

void record_ffprobe_result(Json& record, ScanToolResults& results, Result<Json> result,
                           const Logger& logger) {
    if (result) {
        results.ffprobe = ToolResult{std::string(kToolStatusSuccess), std::move(*result)};
        set_scanner_read_str(record, "ffProbeRead", kReadSuccess);
        return;
    }
    // ffprobe failures are logged at WARN, while the exiftool and mediainfo reads log theirs at
    // ERROR.
    log_warn(logger, result.error());
    results.ffprobe = ToolResult{std::string(kToolStatusError), Json::object()};
    set_scanner_read(record, "ffProbeRead", scanner_read_failure_text(result.error()));
}

}  // namespace vornu
