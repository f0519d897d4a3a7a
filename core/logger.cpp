/*
 * Writes masked, timestamped log lines to the console and to a file kept under a size limit with
 * two rotated backups. new_logger fixes a logger's path, module name, per-file shared lock and
 * byte limit, with the limit taken from the environment or else from the configuration file.
 * write_log masks the message and formats a console line and a file line. Then, under the file's
 * lock, it writes the console line and appends the file line, rotating first when the line would
 * push the file past the limit.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/console.h"
#include "core/env.h"
#include "core/fd_write.h"
#include "core/jobs/anonymize_secrets.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"

namespace vornu {
namespace {

constexpr uint64_t kDefaultLimitMb = 10;
// The default of 10 MB gives 10 × 1048576 = 10485760 bytes.
constexpr uint64_t kBytesPerMb = 1048576;
constexpr std::string_view kColourReset = "\x1b[39m";

// Every logger of one file shares one lock, whichever new_logger call built it,
// so a rotation never runs while another logger of the file writes to it.
// The registry is never destroyed: loggers may still write during exit.
std::shared_ptr<std::mutex> lock_for_path(const std::string& path) {
    static auto* registry_lock = new std::mutex;
    static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    // Keys are absolute, lexically normalised paths, so "logs/a.log" and "./logs/../logs/a.log"
    // from the same working directory share one lock.
    const std::string key_text = key.lexically_normal().string();
    std::lock_guard guard(*registry_lock);
    auto& lock = (*locks)[key_text];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// An unsigned decimal: optional "+", then digits only, no overflow.
std::optional<uint64_t> parse_megabytes(std::string_view raw) {
    std::string_view text = trim_unicode_space(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rejects a digit before value * 10 + digit could pass the largest uint64_t, so an
        // overlong number gives nothing rather than a wrapped value.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
    auto text = read_whole_file(path);
    if (!text) {
        error = text.error();
        return std::nullopt;
    }
    if (!is_valid_utf8(*text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return std::move(*text);
}

uint64_t limit_mb_from_config_file(const std::string& config_path) {
    std::string error;
    auto text = read_text_file(config_path, error);
    if (!text) {
        console_write(fmt::format("Error reading config file: {}\n", error));
        return kDefaultLimitMb;
    }
    Json config;
    try {
        config = Json::parse(*text);
    } catch (const std::exception& e) {
        console_write(fmt::format("Error reading config file: {}\n", e.what()));
        return kDefaultLimitMb;
    }
    if (!config.is_object()) return kDefaultLimitMb;
    auto it = config.find("maxLogSizeMB");
    if (it == config.end()) return kDefaultLimitMb;
    std::optional<uint64_t> mb;
    // Only a non-negative integer or a text is read; negative or fractional numbers, booleans and
    // other types leave mb empty and so give the default.
    if (it->is_number_unsigned()) {
        mb = it->get<uint64_t>();
    } else if (it->is_string()) {
        mb = parse_megabytes(it->get_ref<const std::string&>());
    }
    // In the file, 0 means the default; only the environment switches rotation off.
    return mb && *mb != 0 ? *mb : kDefaultLimitMb;
}

// The environment decides alone when set; then the configuration file.
uint64_t limit_bytes(const std::string* config_path) {
    uint64_t mb = kDefaultLimitMb;
    if (auto env = env_nonempty("maxLogSizeMB")) {
        // An environment value that does not parse falls back to 10 MB, while "0" stays 0 and
        // switches rotation off in append_to_file.
        mb = parse_megabytes(*env).value_or(kDefaultLimitMb);
    } else if (config_path) {
        std::error_code ec;
        if (std::filesystem::exists(*config_path, ec)) mb = limit_mb_from_config_file(*config_path);
    }
    // Any count of megabytes whose byte total would not fit in 64 bits saturates at the largest
    // value instead of wrapping.
    if (mb >= std::numeric_limits<uint64_t>::max() / kBytesPerMb + 1)
        return std::numeric_limits<uint64_t>::max();
    return mb * kBytesPerMb;
}

// The file stem without one trailing "_Log"; "Vornu" when there is none.
std::string module_name(const std::string& path) {
    std::string_view name = path;
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..") return "Vornu";
    std::string_view stem = name;
    // A dot at position 0 is not an extension, so ".hidden" keeps its whole name as the stem;
    // "node_Log.txt" gives "node_Log" and then "node".
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
        stem = name.substr(0, dot);
    if (!is_valid_utf8(stem)) return "Vornu";
    constexpr std::string_view kSuffix = "_Log";
    if (stem.size() >= kSuffix.size() && stem.substr(stem.size() - kSuffix.size()) == kSuffix)
        stem.remove_suffix(kSuffix.size());
    return std::string(stem);
}

Logger new_logger(const std::string& log_path, const std::string* config_path) {
    Logger logger;
    logger.path = log_path;
    logger.module = module_name(log_path);
    logger.lock = lock_for_path(log_path);
    logger.maxBytes = limit_bytes(config_path);
    logger.backups = 2;
    return logger;
}

std::string_view colour_of(std::string_view level) {
    if (level == "TRACE") return "\x1b[34m";
    if (level == "DEBUG") return "\x1b[36m";
    if (level == "INFO") return "\x1b[32m";
    if (level == "WARN") return "\x1b[33m";
    if (level == "ERROR") return "\x1b[91m";
    if (level == "FATAL") return "\x1b[35m";
    // Unknown levels get no colour, and format_log_lines then uses the file line for the console
    // too.
    return {};
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    // Milliseconds come from the distance to the floored second, so they stay within 0 to 999 even
    // for times before the epoch.
    const auto millis = duration_cast<milliseconds>(when - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format("{}.{:03}", std::string_view(text, n), millis);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void report_rotate_failure(int error) {
    console_write_err(
        fmt::format("Unable to rotate Vornu Vask log file: {}\n", os_error_text(error)));
}

// Moves the file to ".1" and ".1" to ".2" when the line would push the file
// past the limit (equality does not rotate).
void rotate_if_needed(const Logger& logger, size_t line_bytes) {
    struct stat st {};
    if (::stat(logger.path.c_str(), &st) != 0) return;  // not there yet: nothing to rotate
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Saturating sum. Example: a file of 10485000 bytes plus an 800-byte line gives 10485800,
    // which is above a 10485760-byte limit, so the file rotates; a sum of exactly 10485760 does
    // not.
    const uint64_t total = size > std::numeric_limits<uint64_t>::max() - line_bytes
                               ? std::numeric_limits<uint64_t>::max()
                               : size + line_bytes;
    if (total <= logger.maxBytes) return;
    // Oldest first: with two backups, path.1 moves to path.2 (an existing path.2 is unlinked
    // first), then path moves to path.1, so no file is overwritten before it has been moved on.
    for (unsigned n = logger.backups; n >= 1; --n) {
        const std::string source = n == 1 ? logger.path : fmt::format("{}.{}", logger.path, n - 1);
        if (!file_exists(source)) continue;
        const std::string target = fmt::format("{}.{}", logger.path, n);
        if (file_exists(target) && ::unlink(target.c_str()) != 0) {
            // Rotation stops at the first failed unlink or rename, and append_to_file still
            // appends the line to whatever file is at the path.
            report_rotate_failure(errno);
            return;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            report_rotate_failure(errno);
            return;
        }
    }
}

// Called with the logger's lock held.
void append_to_file(const Logger& logger, std::string_view line) {
    const std::filesystem::path parent = std::filesystem::path(logger.path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // The parent directory is created on every write, so a log directory removed while running
        // is made again.
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            console_write_err(fmt::format("Unable to create log directory: {}\n", ec.message()));
            return;
        }
    }
    // A limit of zero skips rotation entirely, and the file grows without bound.
    if (logger.maxBytes != 0) rotate_if_needed(logger, line.size());
    // The file is opened and closed for each line. O_APPEND puts every write at the current end,
    // and after a rotation O_CREAT starts a new file at the path.
    const int fd = ::open(logger.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        console_write_err(
            fmt::format("Unable to open Vornu Vask log file: {}\n", os_error_text(errno)));
        return;
    }
    if (auto written = write_all_to_fd(fd, line); !written) {
        console_write_err(
            fmt::format("Unable to write Vornu Vask log line: {}\n", written.error()));
    }
    ::close(fd);
}

}  // namespace

Logger new_logger_from_config_file(const std::string& log_path, const std::string& config_path) {
    return new_logger(log_path, &config_path);
}

Logger new_logger_env_only(const std::string& log_path) {
    return new_logger(log_path, nullptr);
}

Logger clone_logger(const Logger& logger) {
    // The copy shares the lock pointer, so the clone and the original serialise on the same mutex.
    return logger;
}

LogLines format_log_lines(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view module, std::string_view message) {
    const std::string prefix = fmt::format("[{}] [{}] {}", local_timestamp(when), level, module);
    const std::string tail = fmt::format(" - {}\n", message);
    LogLines lines;
    lines.file = prefix + tail;
    const std::string_view colour = colour_of(level);
    lines.console =
        colour.empty() ? lines.file : fmt::format("{}{}{}{}", colour, prefix, kColourReset, tail);
    return lines;
}

namespace {
// Counts nested LogLockHeld scopes per thread, so this_thread_holds_log_lock stays true until the
// outermost scope ends.
thread_local unsigned t_log_locks_held = 0;
}  // namespace

LogLockHeld::LogLockHeld() {
    ++t_log_locks_held;
}

LogLockHeld::~LogLockHeld() {
    --t_log_locks_held;
}

bool this_thread_holds_log_lock() {
    return t_log_locks_held > 0;
}

void write_log(const Logger& logger, std::string_view level, std::string_view message) {
    // The log's own failures never reach the caller, not even a failed allocation.
    try {
        // Masking happens before formatting, so neither the console line nor the file line carries
        // the unmasked message text.
        const std::string masked = anonymize_secrets(message);
        const LogLines lines =
            format_log_lines(std::chrono::system_clock::now(), level, logger.module, masked);
        const std::shared_ptr<std::mutex> lock =
            logger.lock ? logger.lock : lock_for_path(logger.path);
        std::lock_guard guard(*lock);
        const LogLockHeld held;
        console_write(lines.console);
        append_to_file(logger, lines.file);
    } catch (const std::exception& e) {
        console_write_err(fmt::format("Unable to write Vornu Vask log line: {}\n", e.what()));
    } catch (...) {
        console_write_err("Unable to write Vornu Vask log line: unknown error\n");
    }
}

void log_info(const Logger& logger, std::string_view message) {
    write_log(logger, "INFO", message);
}

void log_warn(const Logger& logger, std::string_view message) {
    write_log(logger, "WARN", message);
}

void log_error(const Logger& logger, std::string_view message) {
    write_log(logger, "ERROR", message);
}

}  // namespace vornu
