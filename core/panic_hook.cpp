/*
 * Routes every fatal error of the process through one replaceable hook. report_panic copies the
 * hook from a never-destroyed slot under its lock and calls it, falling back to an error-console
 * line naming the thread. install_console_panic_hook names the calling thread "main", sets the
 * console hook and makes on_terminate the terminate handler, which turns the pending exception
 * into a PanicInfo. install_logging_panic_hook chains a hook that also writes FATAL lines to the
 * log, so installing it after the console hook makes both run.
 */
#include "core/panic_hook.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/json.h"
#include "core/node_error.h"

namespace vornu {
namespace {

struct HookSlot {
    std::mutex lock;
    PanicHook hook;
};

HookSlot& slot() {
    static auto* instance = new HookSlot;  // never destroyed: threads may fail during exit
    return *instance;
}

struct ThreadEntry {
    std::string name;
    std::optional<std::source_location> entry;
};

ThreadEntry& this_thread_entry() {
    // Per thread; the name is empty and there is no entry location until set_current_thread_entry
    // runs on that thread.
    thread_local ThreadEntry entry;
    return entry;
}

void default_report(const PanicInfo& info) {
    const std::string& name = current_thread_name();
    console_write_err(
        fmt::format("thread '{}' {}\n", name.empty() ? "<unnamed>" : name, info.text()));
}

[[noreturn]] void on_terminate() {
    if (auto failure = std::current_exception()) {
        const auto& entry = this_thread_entry().entry;
        // A thread with no recorded entry falls back to this handler's own location.
        report_panic(panic_info_for(failure, entry.value_or(std::source_location::current())));
    } else {
        report_panic(PanicInfo{"<unknown>", 0, 0, "terminate called without an active exception"});
    }
    std::abort();
}

// True when the logger's lock can be taken within a moment. A fatal error
// raised while this very thread holds a log lock (inside write_log) must not
// wait for itself, nor try a lock it may own.
bool logger_lock_free(const Logger& logger) {
    if (!logger.lock) return true;
    if (this_thread_holds_log_lock()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls every millisecond for up to a second and releases the lock at once; it is only a
    // probe, and write_log takes it again.
    while (!logger.lock->try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    logger.lock->unlock();
    return true;
}

}  // namespace

std::string PanicInfo::text() const {
    std::string out = fmt::format("panicked at {}:{}:{}", file, line, column);
    if (message) out += fmt::format(":\n{}", *message);
    return out;
}

std::string panic_message(const std::exception_ptr& payload) {
    try {
        // Rethrowing is the only way to inspect the payload's type; types other than these three
        // become "unknown panic".
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text;
    } catch (...) {
    }
    return "unknown panic";
}

PanicInfo panic_info_for(const std::exception_ptr& payload, const std::source_location& entry) {
    std::source_location where = entry;
    std::optional<std::string> message;
    try {
        std::rethrow_exception(payload);
    } catch (const NodeError& e) {
        where = e.where();
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const std::string& text) {
        message = text;
    } catch (const char* text) {
        message = text;
    } catch (...) {
    }
    return PanicInfo{where.file_name(), where.line(), where.column(), std::move(message)};
}

void report_panic(const PanicInfo& info) {
    try {
        // The hook is copied under the lock and run without it, so a slow or failing hook does not
        // block installs or other reports.
        PanicHook hook;
        {
            std::lock_guard guard(slot().lock);
            hook = slot().hook;
        }
        if (hook) {
            hook(info);
        } else {
            default_report(info);
        }
    } catch (...) {
        // A hook that fails must not turn one failure into two.
    }
}

void install_console_panic_hook(std::source_location entry) {
    set_current_thread_entry("main", entry);
    {
        std::lock_guard guard(slot().lock);
        slot().hook = [](const PanicInfo& info) {
            console_write(fmt::format("Uncaught Exception:\n{}\n", info.text()));
        };
    }
    std::set_terminate(on_terminate);
}

void install_logging_panic_hook(Logger logger) {
    write_log(logger, "INFO", "Logger started");
    std::lock_guard guard(slot().lock);
    // The new hook runs the previous one first, so the console report still appears.
    PanicHook previous = std::move(slot().hook);
    slot().hook = [previous = std::move(previous),
                   logger = std::move(logger)](const PanicInfo& info) {
        if (previous) previous(info);
        if (!logger_lock_free(logger)) return;
        const std::string text = info.text();
        std::string encoded;
        try {
            // If encoding fails, the third FATAL line is empty.
            encoded = json_dump_compact(Json(text));
        } catch (...) {
        }
        write_log(logger, "FATAL", "Uncaught Exception:");
        write_log(logger, "FATAL", text);
        write_log(logger, "FATAL", encoded);
    };
}

const std::string& current_thread_name() {
    return this_thread_entry().name;
}

void set_current_thread_entry(std::string name, std::source_location entry) {
    this_thread_entry().name = std::move(name);
    this_thread_entry().entry = entry;
}

}  // namespace vornu
