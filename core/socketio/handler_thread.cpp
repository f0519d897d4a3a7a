#include "core/socketio/handler_thread.h"

namespace vornu {

HandlerThread::HandlerThread()
    : queue_(std::make_shared<Queue>()), thread_([queue = queue_] { run(*queue); }) {}

HandlerThread::~HandlerThread() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void HandlerThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
}

void HandlerThread::run(Queue& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue.mutex);
            queue.wake.wait(lock, [&] { return queue.stopping || !queue.tasks.empty(); });
            if (queue.tasks.empty()) return;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // The handler's own failure; the link and the next handlers go on.
        }
    }
}

}  // namespace vornu
