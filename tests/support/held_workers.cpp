/*
 * Keeps worker threads running on a shared gate, or runs a body to its end, and wraps each in a
 * worker registry entry.
 */
#include "tests/support/held_workers.h"
#include "tests/support/poll_until.h"

#include <stdexcept>
#include <thread>
#include <utility>

namespace vornu::test {

WorkerGate::WorkerGate() : state_(std::make_shared<State>()) {}

WorkerGate::~WorkerGate() {
    // Opening on destruction releases any thread still waiting, so none blocks for ever.
    open();
}

void WorkerGate::open() {
    std::lock_guard guard(state_->lock);
    state_->open = true;
    state_->opened.notify_all();
}

std::function<void()> WorkerGate::wait_body() const {
    // The body holds its own share of the state, so it still works after the WorkerGate is gone.
    return [state = state_] {
        std::unique_lock guard(state->lock);
        // The predicate guards against spurious wakeups and against an open() that came before the
        // wait.
        state->opened.wait(guard, [&] { return state->open; });
    };
}

WorkerEntry held_worker_entry(const WorkerGate& gate, const std::string& id,
                              const HeldWorker& shown) {
    WorkerRuntimeState state =
        new_worker_runtime_state(id, shown.type, "", shown.bypassWorkerLimits, false);
    state.percentage = shown.percentage;
    state.idle = shown.idle;
    state.file = shown.file;
    auto thread = spawn_thread("", gate.wait_body());
    if (!thread) throw std::runtime_error("cannot start a held worker: " + thread.error());
    return WorkerEntry{share_worker_state(std::move(state)), std::move(*thread)};
}

WorkerEntry ended_worker_entry(const std::string& id, std::function<void()> body) {
    auto thread = spawn_thread("", std::move(body));
    if (!thread) throw std::runtime_error("cannot start a worker: " + thread.error());
    // The entry is built only after the thread has ended, so tests get a finished worker; a thread
    // still running after 30 s throws.
    if (!wait_until_finished(*thread)) throw std::runtime_error("worker " + id + " did not end");
    return WorkerEntry{
        share_worker_state(new_worker_runtime_state(id, "transcodecpu", "", false, false)),
        std::move(*thread)};
}

bool wait_until_finished(const ThreadHandle& thread, std::chrono::milliseconds limit) {
    return poll_until([&] { return thread.finished(); }, limit);
}

}  // namespace vornu::test
