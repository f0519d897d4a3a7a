// The thread on which a socket client runs its event handlers.
//
// Handlers run one at a time, in the order the link delivered their events,
// apart from the I/O thread so that a slow handler never delays the answers
// to the server's pings. A handler that throws is dropped so that the ones
// after it still run. Thread-safe: post from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vornu {

class HandlerThread {
  public:
    HandlerThread();
    // Runs what is queued, then ends; detaches when called on its own thread.
    ~HandlerThread();
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    void post(std::function<void()> task);

  private:
    // Shared with the thread, so that a detached thread never touches a
    // destroyed object.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(Queue& queue);

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

}  // namespace vornu
