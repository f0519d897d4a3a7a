// Fatal-error handlers: what the node reports when a thread fails.
//
// A "panic" is an exception that escapes a thread body (or reaches
// std::terminate). The failing thread builds a PanicInfo and calls
// report_panic, which runs the one process-wide hook on that thread. The
// start-up sequence installs the console hook first and, once the Logger
// exists, the logging hook, which runs the console hook and then writes three
// FATAL lines. A failure inside the logger never deadlocks on the logger's own
// lock: the log lines are then skipped. Hooks may run on several threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "core/logger.h"

namespace vornu {

struct PanicInfo {
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;
    std::optional<std::string> message;  // only for failures that carry a text

    // "panicked at file:line:column", then ":\n" and the message when there is one.
    std::string text() const;
};

// The failure's text: what() of a std::exception, a thrown C string or
// std::string, otherwise "unknown panic".
std::string panic_message(const std::exception_ptr& payload);

// The report for a failure: the throw site of a NodeError, else `entry` (the
// thread's entry function); the message when the payload is a text.
PanicInfo panic_info_for(const std::exception_ptr& payload, const std::source_location& entry);

using PanicHook = std::function<void(const PanicInfo&)>;

// Runs the installed hook (without one: "thread '<name>' panicked at ..." on
// standard error). Never throws.
void report_panic(const PanicInfo& info);

// Prints "Uncaught Exception:\n" and the failure text on standard output for
// every panic; also makes an uncaught exception in a thread outside the thread
// wrapper (main included) report through the hook before the process aborts.
// `entry` names the installing thread's entry for foreign exceptions.
void install_console_panic_hook(std::source_location entry = std::source_location::current());

// Writes "Logger started", then wraps the current hook: it runs first, then
// "Uncaught Exception:", the failure text and the failure text as one JSON
// string are written at FATAL.
void install_logging_panic_hook(Logger logger);

// The name a thread was started with ("main" for the thread that installed the
// console hook, "" when unknown); kept in full, unlike the system's 15 bytes.
const std::string& current_thread_name();
void set_current_thread_entry(std::string name, std::source_location entry);

}  // namespace vornu
