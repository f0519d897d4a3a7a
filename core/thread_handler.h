// Named threads: the one wrapper every thread of the node runs through.
//
// spawn_thread starts a thread whose body runs inside a wrapper that catches
// an escaping exception, reports it to the fatal-error hook (panic_hook.h)
// and keeps it for whoever joins; the node goes on running. The system name
// of a thread is its name cut to 15 bytes; messages keep the full name.
// run_named_thread_and_join runs one task on a new thread and waits for its
// value, with the node's error texts: "Unable to spawn thread {}.{}: {}" and
// "Thread {}.{} panicked: {}" (only the latter is logged, at ERROR, once).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/result.h"

namespace vornu {

class ThreadHandle {
  public:
    ThreadHandle() = default;
    ThreadHandle(ThreadHandle&&) = default;
    ThreadHandle& operator=(ThreadHandle&&);
    // A handle dropped while the thread runs lets it run on (detached).
    ~ThreadHandle();

    bool joinable() const { return thread_.joinable(); }
    // True when called on the thread this handle runs.
    bool is_current() const { return thread_.get_id() == std::this_thread::get_id(); }
    // True once the body has ended, normally or not.
    bool finished() const;
    // Waits for the thread; nothing when the body returned, else the text of
    // its failure (panic_message).
    std::optional<std::string> join();
    void detach();

  private:
    friend Result<ThreadHandle> spawn_thread(std::string name, std::function<void()> body,
                                             std::source_location entry);
    struct State {
        std::atomic<bool> finished{false};
        std::optional<std::string> failure;
    };
    std::thread thread_;
    std::shared_ptr<State> state_;
};

// Starts `body` on a new thread named `name` ("" leaves it unnamed). The
// error is the system's text for a thread that cannot be started. `entry`
// is the place reported for a failure that records no throw site.
Result<ThreadHandle> spawn_thread(std::string name, std::function<void()> body,
                                  std::source_location entry = std::source_location::current());

// The system name of a thread: at most 15 bytes, never cutting a UTF-8 character.
std::string system_thread_name(const std::string& name);

// Runs `task` on a new thread named `name` and waits for its value.
template <class F>
auto run_named_thread_and_join(const std::string& group, const std::string& name, F&& task,
                               const Logger& logger,
                               std::source_location entry = std::source_location::current())
    -> std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Status,
                          Result<std::invoke_result_t<F>>> {
    using T = std::invoke_result_t<F>;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto handle = spawn_thread(
        name,
        [&] {
            if constexpr (std::is_void_v<T>) {
                task();
                value = true;
            } else {
                value.emplace(task());
            }
        },
        entry);
    if (!handle) {
        return make_error(
            fmt::format("Unable to spawn thread {}.{}: {}", group, name, handle.error()));
    }
    if (auto failure = handle->join()) {
        std::string text = fmt::format("Thread {}.{} panicked: {}", group, name, *failure);
        log_error(logger, text);
        return make_error(std::move(text));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*value);
    }
}

}  // namespace vornu
