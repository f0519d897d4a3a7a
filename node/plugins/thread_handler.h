// Running one task on a named thread that hands its value back before it ends.
//
// The task's value travels through a one-slot channel; the thread is joined
// afterwards. Error texts: "Unable to spawn thread {}.{}: {}", "Thread {}.{}
// closed before returning: {}" and "Thread {}.{} panicked: {}"; only the last
// is logged (ERROR), and it wins over the closed-channel text. Blocks the
// calling thread until the task's thread has ended.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/result.h"
#include "core/thread_handler.h"

namespace vornu {

// The receiving side's text when the sender went away without a value.
inline constexpr const char* kClosedChannelText = "receiving on a closed channel";

template <class F>
Result<std::invoke_result_t<F>> run_in_named_thread(
    const std::string& group, const std::string& name, F&& task, const Logger& logger,
    std::source_location entry = std::source_location::current()) {
    using T = std::invoke_result_t<F>;
    struct Channel {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<T> value;
        bool closed = false;
    } channel;

    auto handle = spawn_thread(
        name,
        [&] {
            // Closing happens however the task ends, so the receiver never hangs.
            struct Closer {
                Channel& c;
                ~Closer() {
                    std::lock_guard guard(c.lock);
                    c.closed = true;
                    c.ready.notify_all();
                }
            } closer{channel};
            T value = task();
            std::lock_guard guard(channel.lock);
            channel.value.emplace(std::move(value));
        },
        entry);
    if (!handle) {
        return make_error(
            fmt::format("Unable to spawn thread {}.{}: {}", group, name, handle.error()));
    }

    std::optional<Result<T>> result;
    {
        std::unique_lock guard(channel.lock);
        channel.ready.wait(guard, [&] { return channel.value.has_value() || channel.closed; });
        if (channel.value) {
            result.emplace(std::move(*channel.value));
        } else {
            result.emplace(make_error(fmt::format("Thread {}.{} closed before returning: {}", group,
                                                  name, kClosedChannelText)));
        }
    }
    if (auto failure = handle->join()) {
        std::string text = fmt::format("Thread {}.{} panicked: {}", group, name, *failure);
        log_error(logger, text);
        return make_error(std::move(text));
    }
    return std::move(*result);
}

}  // namespace vornu
