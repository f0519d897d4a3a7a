// The thread on which a socket client runs its event handlers.
//
// Handlers run one at a time, in the order the link delivered their events,
// apart from the I/O thread so that a slow handler never delays the answers
// to the server's pings; a handler that cannot block may instead run on the
// posting thread when nothing is queued or running (run_here_if_idle), which
// keeps the order and saves waking this thread. The thread is one of the
// node's wrapped threads (thread_handler.h); a handler that throws is
// reported to the fatal-error hook and dropped, and the ones after it still
// run. After each handler, memory a large event held is given back
// (memory_return.h). Thread-safe: post from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/result.h"
#include "core/thread_handler.h"

namespace vornu {

class HandlerThread {
  public:
    HandlerThread();
    // Runs what is queued, then ends; detaches when called on its own thread.
    ~HandlerThread();
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    // Starts the thread; the error is the system's text.
    Status start();
    void post(std::function<void()> task);
    // Runs `task` on the calling thread when no task is queued or running,
    // and returns true; otherwise leaves it and returns false.
    bool run_here_if_idle(const std::function<void()>& task);

  private:
    // Shared with the thread, so that a detached thread never touches a
    // destroyed object.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool running = false;  // a task runs, here or on the posting thread
        bool stopping = false;
    };
    static void run(Queue& queue);
    static void run_task(const std::function<void()>& task);

    std::shared_ptr<Queue> queue_;
    ThreadHandle thread_;
};

}  // namespace vornu
