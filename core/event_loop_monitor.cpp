/*
 * Runs an optional watchdog thread that sleeps one tick at a time and measures the real gap
 * between wake-ups with the steady clock. blocked_lateness_ms turns that gap into a verdict, and a
 * late wake-up logs a WARN with the monitor thread's backtrace. start_blocking_monitor gates the
 * thread on debugBlocking and detaches it.
 */
#include "core/event_loop_monitor.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/env.h"
#include "core/thread_handler.h"

namespace vornu {
namespace {

std::string capture_stack_trace() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Each line is the frame index padded to four columns, then its symbol text, or "?" when
        // backtrace_symbols returned null.
        text += fmt::format("{:4}: {}\n", i, symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    return text;
}

void monitor_loop(const Logger& logger) {
    auto previous = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(kMonitorTick);
        const auto now = std::chrono::steady_clock::now();
        if (auto lateness = blocked_lateness_ms(now - previous)) {
            write_log(
                logger, "WARN",
                fmt::format("A Vornu process was blocked for {}ms, operation started here:\n{}",
                            *lateness, capture_stack_trace()));
        }
        // previous moves on every tick, so one stall is reported once and not carried into later
        // ticks.
        previous = now;
    }
}

}  // namespace

std::optional<uint64_t> blocked_lateness_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed < kMonitorTick) return std::nullopt;
    const auto lateness =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - kMonitorTick);
    if (lateness < kMonitorWarnLateness) return std::nullopt;
    return static_cast<uint64_t>(lateness.count());
}

void start_blocking_monitor(const Logger& logger) {
    const auto flag = env_raw("debugBlocking");
    if (!flag || flag->empty()) return;
    write_log(logger, "WARN", "Blocking monitor is enabled");
    auto thread = spawn_thread("vornu-event-loop-monitor", [logger] { monitor_loop(logger); });
    if (!thread) {
        write_log(logger, "ERROR",
                  fmt::format("Blocking monitor failed to start: {}", thread.error()));
        return;
    }
    thread->detach();
}

}  // namespace vornu
