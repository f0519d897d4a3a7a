/*
 * Turns each output piece of a tool run into worker progress. handle_cli_output picks the parsers
 * by the command's cliType. Positive percentages feed the ETA tracker, and a frames-per-second
 * figure goes into the worker status. For ffmpeg under a worker type containing "healthcheck",
 * each piece is also searched for error phrases together with the tail of the same pipe's earlier
 * output, kept per reader thread. A hit sets the shared error flag and reports the piece.
 * make_cli_progress_handler builds the shared handler from the file record before the run.
 */
#include "node/workers/tool_runs/cli_progress_handler.h"

#include <cmath>
#include <limits>

#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// The value at "a/b/0"-style path: object keys and array indexes.
const Json* value_at(const Json& root, std::initializer_list<std::string_view> path) {
    // Each step is read against the current node: a key on an object, an index on an array, so "0"
    // is a key if that level is an object. A missing key, a bad or out-of-range index, or a scalar
    // with steps left gives null.
    const Json* at = &root;
    for (std::string_view step : path) {
        if (at->is_object()) {
            const auto found = at->find(std::string(step));
            if (found == at->end()) return nullptr;
            at = &*found;
        } else if (at->is_array()) {
            const auto index = parse_leading_int(step);
            if (!index || *index < 0 || static_cast<size_t>(*index) >= at->size()) return nullptr;
            at = &(*at)[static_cast<size_t>(*index)];
        } else {
            return nullptr;
        }
    }
    return at;
}

std::optional<double> number_or_decimal_text(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string())
        return parse_whole_decimal(trim_unicode_space(value->get_ref<const std::string&>()));
    return std::nullopt;
}

// Text is read by its leading digits ("120abc" gives 120); a missing value or another type gives
// 0, which the percentage treats as unknown.
double frame_count(const Json* value) {
    if (value == nullptr) return 0;
    if (value->is_number_integer()) return value->get<double>();
    if (value->is_number_float()) return std::trunc(value->get<double>());
    if (value->is_string())
        return static_cast<double>(
            parse_leading_int(value->get_ref<const std::string&>()).value_or(0));
    return 0;
}

void report(const CliProgressHandler& handler, const std::string& text) {
    append_worker_log_line(handler.connection, handler.workerId, handler.job, text);
}

// "fps" or "speed" must start at offset 6 or later, so a piece beginning with "fps" does not
// count; in "frame= 120 fps=30", "fps" is at 11.
bool is_progress_line(std::string_view piece) {
    if (piece.size() <= 5) return false;
    const size_t fps = piece.find("fps");
    if (fps != std::string_view::npos && fps >= 6) return true;
    const size_t speed = piece.find("speed");
    return speed != std::string_view::npos && speed >= 6;
}

void follow_percentage(CliProgressHandler& handler, double percentage) {
    // Zero means the piece carried no percentage, so only positive values move the estimate.
    if (percentage > 0) {
        update_eta(handler.workerState, handler.etaTracker, handler.command.outputPath.value_or(""),
                   percentage);
    }
}

void set_fps(CliProgressHandler& handler, int64_t fps) {
    WorkerStatusUpdate update;
    update.fps = fps;
    update_worker_status(handler.workerState, update);
}

// The calling pipe's output before `piece`, now moved on past it.
std::string take_carry(CliProgressHandler& handler, const std::string& piece) {
    // A poisoned lock gives an empty carry, so the piece is then searched alone. Each reader
    // thread has its own entry, created on its first piece, so the two pipes' tails never mix.
    auto carries = handler.carries.lock();
    if (carries.poisoned()) return {};
    const std::thread::id reader = std::this_thread::get_id();
    auto entry = std::find_if(carries->begin(), carries->end(),
                              [&](const auto& carry) { return carry.first == reader; });
    if (entry == carries->end()) entry = carries->insert(carries->end(), {reader, {}});
    std::string before = entry->second;
    std::string& after = entry->second;
    after += piece;
    if (after.size() > FFMPEG_ERROR_CARRY_BYTES)
        after.erase(0, after.size() - FFMPEG_ERROR_CARRY_BYTES);
    return before;
}

void handle_ffmpeg_output(CliProgressHandler& handler, const std::string& piece) {
    // Thanks to the short-circuit, take_carry runs only for a health-check worker, so other runs
    // keep no tail.
    if (handler.workerType.find("healthcheck") != std::string::npos &&
        has_ffmpeg_error_phrase(piece, take_carry(handler, piece))) {
        {
            auto flag = handler.errorFlag->lock();
            if (!flag.poisoned()) *flag = true;
        }
        report(handler, "FFmpeg [-error-] detected when processing file");
        report(handler, piece);
    }
    const bool progress_line = is_progress_line(piece);
    // The "fps=" field comes first; when it is missing or 0, the fps comes from frame rate times
    // speed. The fps is stored only for a status line, while the percentage is followed for every
    // piece.
    int64_t fps = parse_leading_int(cli_value_after_key(piece, "fps")).value_or(0);
    if (fps <= 0) fps = parse_ffmpeg_fps_from_speed(piece, handler.mediaInfo.frameRate);
    follow_percentage(handler, parse_ffmpeg_percentage(piece, handler.mediaInfo));
    if (progress_line && fps > 0) set_fps(handler, fps);
}

void handle_handbrake_output(CliProgressHandler& handler, const std::string& piece) {
    {
        // The task number persists across pieces and starts at 0, which the parser reads
        // unweighted. The percentage is followed while this lock is held, the first step of the
        // documented lock order.
        auto task = handler.handbrakeTask.lock();
        if (!task.poisoned()) {
            if (piece.find("task 1 of 2") != std::string::npos) {
                *task = 1;
            } else if (piece.find("task 2 of 2") != std::string::npos) {
                *task = 2;
            }
            follow_percentage(handler, parse_handbrake_percentage(piece, *task));
        }
    }
    const int64_t fps = parse_handbrake_fps(piece);
    if (fps > 0) set_fps(handler, fps);
}

}  // namespace

ProgressMediaInfo progress_media_info(const Json& file_record) {
    ProgressMediaInfo info;
    info.totalFrames =
        frame_count(value_at(file_record, {"ffProbeData", "streams", "0", "nb_frames"}));
    info.frameRate = number_or_decimal_text(value_at(file_record, {"meta", "VideoFrameRate"}));
    if (const Json* duration = value_at(file_record, {"ffProbeData", "format", "duration"})) {
        if (duration->is_string()) {
            info.durationText = duration->get<std::string>();
        } else if (duration->is_number()) {
            // A number is written back out as JSON text, so 12.5 becomes "12.5".
            info.durationText = duration->dump();
        }
    }
    info.duration = number_or_decimal_text(value_at(file_record, {"meta", "Duration"}));
    return info;
}

bool has_ffmpeg_error_phrase(std::string_view piece, std::string_view carry) {
    std::string joined(carry);
    joined += piece;
    // Found with its last byte in the piece: what the carry held alone was
    // found with the pieces before.
    const auto in_piece = [&](std::string_view text) {
        // A match must end in the piece: with a 50-byte carry and a 20-byte phrase the search
        // starts at 31, and a match there ends at byte 50, the piece's first. So a phrase already
        // found in earlier pieces is not reported again.
        const size_t start = carry.size() >= text.size() ? carry.size() - text.size() + 1 : 0;
        return joined.find(text, start) != std::string::npos;
    };
    const auto anywhere = [&](std::string_view text) {
        return joined.find(text) != std::string::npos;
    };
    for (const std::string_view phrase : FFMPEG_ERROR_PHRASES) {
        if (phrase != "cu_qp_delta") {
            if (in_piece(phrase)) return true;
        } else if ((in_piece(phrase) && anywhere(FFMPEG_QP_DELTA_RANGE)) ||
                   (in_piece(FFMPEG_QP_DELTA_RANGE) && anywhere(phrase))) {
            return true;
        }
    }
    return false;
}

CliProgressHandles make_cli_progress_handler(const WorkerJobContext& context, const Json& job,
                                             const Json& task, const CliCommand& command,
                                             const Json& file_record) {
    auto handler = std::make_shared<CliProgressHandler>();
    handler->mediaInfo = progress_media_info(file_record);
    handler->connection = context.connection;
    handler->workerId = context.workerId;
    handler->job = job;
    handler->command = command;
    handler->workerType = context.workerType;
    handler->workerState = context.workerState;
    handler->etaTracker = new_eta_tracker();
    handler->errorFlag = std::make_shared<PoisonableMutex<bool>>(false);

    CliProgressHandles handles{handler, handler->errorFlag, {}};
    if (json_get_bool(task, "logFullCliOutput")) {
        // The callbacks hold the shared handler, so it lives as long as any copy of them.
        handles.callback = [handler](const std::string& piece) {
            report(*handler, piece);
            handle_cli_output(*handler, piece);
        };
    } else {
        handles.callback = [handler](const std::string& piece) {
            handle_cli_output(*handler, piece);
        };
        // Without full output, the note goes out once, here, before any tool output.
        report(*handler, LIVE_CLI_OUTPUT_NOTE);
    }
    return handles;
}

// A cliType other than these three gets no progress handling.
void handle_cli_output(CliProgressHandler& handler, const std::string& piece) {
    const std::string& type = handler.command.cliType;
    if (type == "ffmpeg") {
        handle_ffmpeg_output(handler, piece);
    } else if (type == "handbrake") {
        handle_handbrake_output(handler, piece);
    } else if (type == "editready") {
        follow_percentage(handler, parse_editready_progress(piece));
    }
}

bool ffmpeg_error_detected(const FfmpegErrorFlag& flag) {
    auto value = flag->lock();
    return !value.poisoned() && *value;
}

}  // namespace vornu
