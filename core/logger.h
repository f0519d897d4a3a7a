// Logger: the node's rotating, secret-masking log.
//
// A call writes one line: a coloured copy to standard output and the plain line
// appended to the log file (opened and closed per line, so it is on disk when
// the call returns). Before the file would grow past the size limit it is
// rotated into ".1" and ".2". The message is masked (anonymize_secrets) first.
// Logger is a small value: copies share one lock, and all loggers of one file
// path in the process share the same lock, so rotation never loses lines.
// write_log may be called from any thread; failures of the log itself go to
// standard error and never reach the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vornu {

struct Logger {
    std::string path;    // the log file
    std::string module;  // module name written into every line
    std::shared_ptr<std::mutex> lock;
    uint64_t maxBytes = 0;  // 0: never rotate
    unsigned backups = 2;
};

// Size limit from env `maxLogSizeMB`, else the configuration file's key, else 10 MB.
Logger new_logger_from_config_file(const std::string& log_path, const std::string& config_path);
// Size limit from env `maxLogSizeMB` only, else 10 MB.
Logger new_logger_env_only(const std::string& log_path);
Logger clone_logger(const Logger& logger);

// Writes one line at the level text ("TRACE", "DEBUG", "INFO", "WARN", "ERROR",
// "FATAL" are coloured on the console; any other text is written unchanged).
void write_log(const Logger& logger, std::string_view level, std::string_view message);
void log_info(const Logger& logger, std::string_view message);
void log_warn(const Logger& logger, std::string_view message);
void log_error(const Logger& logger, std::string_view message);

// Marks the calling thread as holding a log file's lock, for as long as the
// value lives; write_log sets it around each write. A fatal-error report made
// on a marked thread must not wait for the lock it already holds.
class LogLockHeld {
  public:
    LogLockHeld();
    ~LogLockHeld();
    LogLockHeld(const LogLockHeld&) = delete;
    LogLockHeld& operator=(const LogLockHeld&) = delete;
};
bool this_thread_holds_log_lock();

// The two forms of one line: the plain file line and the console copy (the
// prefix in the level's colour). `message` is taken as given (already masked).
struct LogLines {
    std::string file;
    std::string console;
};
LogLines format_log_lines(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view module, std::string_view message);

}  // namespace vornu
