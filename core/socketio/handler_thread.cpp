/*
 * Runs posted tasks one at a time on a dedicated thread, in posting order, through a Queue that
 * the object and the thread share. Both paths keep one rule through the running flag. The thread
 * takes a task only when none runs, and run_here_if_idle runs one on the caller only when the
 * queue is empty and nothing runs. The destructor sets stopping, and the thread returns only once
 * the queue is drained.
 */
#include "core/socketio/handler_thread.h"

#include <exception>
#include <source_location>

#include "core/memory_return.h"
#include "core/panic_hook.h"

namespace vornu {

HandlerThread::HandlerThread() : queue_(std::make_shared<Queue>()) {}

HandlerThread::~HandlerThread() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    // A task that destroys this object runs on this very thread, which cannot join itself;
    // detached, the thread keeps the Queue alive through its own shared_ptr copy.
    if (thread_.is_current()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

Status HandlerThread::start() {
    // The lambda captures the shared_ptr by value, so the thread's Queue stays valid even after
    // this object is gone.
    auto thread = spawn_thread("vornu-socket-handlers", [queue = queue_] { run(*queue); });
    if (!thread) return make_error(thread.error());
    thread_ = std::move(*thread);
    return {};
}

void HandlerThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
}

bool HandlerThread::run_here_if_idle(const std::function<void()>& task) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->running || !queue_->tasks.empty()) return false;
        queue_->running = true;
    }
    run_task(task);
    bool queued = false;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->running = false;
        queued = !queue_->tasks.empty();
    }
    // The handler thread may be waiting only because running was true; without this wake, a task
    // posted meanwhile would sit until the next post.
    if (queued) queue_->wake.notify_one();
    return true;
}

void HandlerThread::run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // The handler's own failure: reported like any failed thread
        // body, and the link and the next handlers go on.
        report_panic(panic_info_for(std::current_exception(), std::source_location::current()));
    }
}

void HandlerThread::run(Queue& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue.mutex);
            // While a task runs on a posting thread, this waits even with tasks queued, keeping
            // one task at a time. When stopping, queued tasks still run, and the loop ends only at
            // an empty queue.
            queue.wake.wait(lock, [&] {
                return (queue.stopping && !queue.running) ||
                       (!queue.tasks.empty() && !queue.running);
            });
            if (queue.tasks.empty()) return;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
            queue.running = true;
        }
        run_task(task);
        // The event's payload goes with the task.
        task = nullptr;
        {
            std::lock_guard lock(queue.mutex);
            queue.running = false;
        }
        return_freed_memory();
    }
}

}  // namespace vornu
