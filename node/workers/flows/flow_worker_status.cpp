/*
 * Turns runner messages and plugin replies into worker status updates and log lines. Runner JSON
 * is read leniently into a WorkerStatusUpdate: numbers may arrive as text, and wrong types leave a
 * field unset. The update is sent only when some field is set. Flow log lines go both to the job's
 * log buffer and to the server's worker log. Live logs are cut to their tail. Plugin job logs are
 * merged so that lines the reply lists as live are not sent to the worker log.
 */
#include "node/workers/flows/flow_worker_status.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/workers/flows/worker_flow_helpers.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

constexpr const char* kTailMarker = "[live worker log truncated to tail]\n";
// The tail keeps at most this many bytes of the original text after the marker.
constexpr size_t kTailKeep = 65500;

// Returns a copy. A non-object or a missing key gives none.
std::optional<Json> member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return *it;
}

// A whole decimal text ("1.5", " -2e3 "); hexadecimal, "inf" and "nan" are not.
std::optional<double> decimal_text(std::string_view raw) {
    const std::string text(trim_unicode_space(raw));
    if (text.empty()) return std::nullopt;
    // This rejects hexadecimal forms that strtod would accept, such as "0x10" and "1p3".
    if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Trailing text such as "1.5abc" leaves `end` short of the end and is rejected.
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Numbers must be finite, strings are parsed as decimal text, and every other JSON type gives
// none.
std::optional<double> finite_decimal(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    if (value->is_number()) {
        const double d = value->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (value->is_string()) return decimal_text(value->get<std::string>());
    return std::nullopt;
}

// The value is truncated toward zero, so 29.97 gives 29 and -2.5 gives -2. A magnitude above 2^63,
// such as 1e19, gives none. ±2^63 clamps to the int64 limits.
std::optional<int64_t> fps_from_double(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    const double truncated = std::trunc(d);
    if (std::fabs(truncated) > 9223372036854775808.0) return std::nullopt;
    if (truncated >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (truncated <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(truncated);
}

// Signed integers pass unchanged, and unsigned ones are capped at the int64 maximum. Text made of
// digits and "-", with an optional leading "+", is parsed as an integer: "30" gives 30. "+-5" and
// "5-3" fail that parse and then fail decimal parsing too. "29.97" is parsed as a decimal and
// truncated to 29.
std::optional<int64_t> fps_value(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        const auto cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return static_cast<int64_t>(n > cap ? cap : n);
    }
    if (value->is_number_float()) return fps_from_double(value->get<double>());
    if (!value->is_string()) return std::nullopt;
    const std::string_view text = trim_unicode_space(value->get_ref<const std::string&>());
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789-") == std::string_view::npos) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() &&
            !(text.front() == '+' && digits.front() == '-')) {
            return n;
        }
    }
    auto decimal = decimal_text(text);
    if (!decimal) return std::nullopt;
    return fps_from_double(*decimal);
}

bool has_any(const WorkerStatusUpdate& u) {
    return u.percentage || u.fps || u.outputFileSizeInGbytes || u.estSize || u.status || u.file ||
           u.ETA || u.workerLog || u.CLIType || u.preset || u.workDir || u.job ||
           u.sourcefileSizeInGbytes || u.originalfileSizeInGbytes || u.idle || u.isFlowWorker;
}

}  // namespace

void append_flow_log_line(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                          const std::string& text) {
    append_flow_log_str(context, job, jobLog, text);
}

// The line is added to the local log with a newline and also sent to the worker log on the server.
void append_flow_log_str(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                         std::string_view text) {
    jobLog.append(text);
    jobLog += '\n';
    append_worker_log_line(context.connection, context.workerId, job, std::string(text));
}

std::string live_log_tail(std::string_view text) {
    if (text.size() <= kLiveLogTailBytes) return std::string(text);
    // The start moves forward past UTF-8 continuation bytes (10xxxxxx), so the tail begins on a
    // character boundary and may be slightly shorter than kTailKeep.
    size_t start = text.size() - kTailKeep;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    std::string tail = kTailMarker;
    tail.append(text.substr(start));
    return tail;
}

void merge_plugin_job_logs(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                           const Json& reply) {
    const auto lines = member(reply, "jobLogs");
    if (!lines || !lines->is_array()) return;
    // These are array positions in "jobLogs" whose lines the worker log should not receive.
    std::set<uint64_t> live;
    if (auto indexes = member(reply, "liveJobLogIndexes"); indexes && indexes->is_array()) {
        for (uint64_t index : collect_json_unsigned_ints(*indexes))
            live.insert(index);
    }
    uint64_t index = 0;
    for (const Json& line : *lines) {
        // The index advances for non-string entries too, so it stays equal to the line's position
        // in the reply array.
        const uint64_t at = index++;
        if (!line.is_string()) continue;
        const std::string& text = line.get_ref<const std::string&>();
        jobLog += text;
        jobLog += '\n';
        if (!live.count(at))
            append_worker_log_line(context.connection, context.workerId, job, text);
    }
}

void handle_runner_worker_message(const WorkerStateHandle& handle, const Json& message) {
    // Messages of any other type are ignored, as is an "updateWorker" message without a payload.
    if (json_get_string(message, "type") != "updateWorker") return;
    if (auto payload = member(message, "payload")) apply_worker_update_json(handle, *payload);
}

std::shared_ptr<const std::function<void(const Json&)>> runner_worker_message_handler(
    WorkerStateHandle handle) {
    // The lambda owns a copy of the handle, so the handler stays valid after the caller's handle
    // is gone.
    return std::make_shared<const std::function<void(const Json&)>>(
        [handle = std::move(handle)](const Json& message) {
            handle_runner_worker_message(handle, message);
        });
}

// Strings pass through, and numbers are dumped compactly (42 gives "42"). Booleans, null, arrays
// and objects give none.
std::optional<std::string> json_status_text(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return json_dump_compact(*value);
    return std::nullopt;
}

WorkerStatusUpdate worker_update_from_json(const Json& o) {
    WorkerStatusUpdate u;
    u.status = json_status_text(member(o, "status"));
    u.file = json_status_text(member(o, "file"));
    u.percentage = finite_decimal(member(o, "percentage"));
    u.fps = fps_value(member(o, "fps"));
    u.ETA = json_status_text(member(o, "ETA"));
    // Worker log text is cut to its tail before it is stored.
    if (auto log = json_status_text(member(o, "workerLog"))) u.workerLog = live_log_tail(*log);
    u.CLIType = json_status_text(member(o, "CLIType"));
    u.preset = json_status_text(member(o, "preset"));
    u.workDir = json_status_text(member(o, "workDir"));
    // Both size fields keep the raw JSON number or string. No numeric conversion is done here.
    for (auto [key, field] : {std::pair{"sourcefileSizeInGbytes", &u.sourcefileSizeInGbytes},
                              std::pair{"originalfileSizeInGbytes", &u.originalfileSizeInGbytes}}) {
        auto value = member(o, key);
        if (value && (value->is_number() || value->is_string())) *field = *value;
    }
    u.outputFileSizeInGbytes = finite_decimal(member(o, "outputFileSizeInGbytes"));
    u.estSize = finite_decimal(member(o, "estSize"));
    if (auto flag = member(o, "isFlowWorker"); flag && flag->is_boolean()) {
        u.isFlowWorker = flag->get<bool>();
    }
    return u;
}

void apply_worker_update_json(const WorkerStateHandle& handle, const Json& update) {
    const WorkerStatusUpdate u = worker_update_from_json(update);
    // An update with no field set makes no update_worker_status call.
    if (has_any(u)) update_worker_status(handle, u);
}

WorkerStatusUpdate flow_plugin_start_status(const Json& state, const std::string& nodeInputPath,
                                            const std::string& jobLog, bool enabled) {
    WorkerStatusUpdate u;
    u.status = fallback_to_plugin_name(json_get_string(state, "name"), state);
    u.file = nodeInputPath;
    u.workerLog = live_log_tail(jobLog);
    // Only an enabled plugin resets progress to 0. A disabled one leaves the earlier percentage in
    // place.
    if (enabled) u.percentage = 0.0;
    return u;
}

void set_worker_progress_complete(const WorkerStateHandle& handle) {
    WorkerStatusUpdate u;
    // Only the percentage is set, so every other status field is left as it was.
    u.percentage = 100.0;
    update_worker_status(handle, u);
}

}  // namespace vornu
