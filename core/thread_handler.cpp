/*
 * Wraps std::thread with a shared State that the spawned thread fills in. spawn_thread gives one
 * State to both the handle and the thread's wrapper, which stores the failure text and then marks
 * the State finished. join waits for the thread and then reads that text. The thread holds its own
 * reference to State, so a handle that detaches or is dropped never takes it away from a running
 * body.
 */
#include "core/thread_handler.h"

#include <pthread.h>

#include <system_error>

#include "core/panic_hook.h"
#include "core/utf8.h"

namespace vornu {

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) {
    if (this != &other) {
        // std::thread's move assignment calls std::terminate on a joinable target, so a thread
        // still held here is detached first.
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
    }
    return *this;
}

ThreadHandle::~ThreadHandle() {
    if (thread_.joinable()) thread_.detach();
}

bool ThreadHandle::finished() const {
    return !state_ || state_->finished.load();
}

std::optional<std::string> ThreadHandle::join() {
    if (thread_.joinable()) thread_.join();
    // A default-constructed handle has no State and reads as a body that returned normally.
    if (!state_) return std::nullopt;
    return state_->failure;
}

void ThreadHandle::detach() {
    if (thread_.joinable()) thread_.detach();
}

std::string system_thread_name(const std::string& name) {
    constexpr size_t kMax = 15;
    return std::string(utf8_prefix(name, kMax));
}

Result<ThreadHandle> spawn_thread(std::string name, std::function<void()> body,
                                  std::source_location entry) {
    ThreadHandle handle;
    handle.state_ = std::make_shared<ThreadHandle::State>();
    try {
        handle.thread_ = std::thread([state = handle.state_, name = std::move(name),
                                      body = std::move(body), entry]() mutable {
            if (!name.empty()) pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
            set_current_thread_entry(name, entry);
            try {
                body();
            } catch (...) {
                const auto payload = std::current_exception();
                report_panic(panic_info_for(payload, entry));
                state->failure = panic_message(payload);
            }
            state->finished.store(true);
        });
    } catch (const std::system_error& e) {
        // std::thread's constructor throws std::system_error when the system cannot start a
        // thread, and its message becomes the error.
        return make_error(e.code().message());
    }
    return handle;
}

}  // namespace vornu
