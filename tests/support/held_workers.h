// Worker registry entries for tests: real threads that stay running until the
// test opens their gate, with states of the test's choosing.
//
// The gate's state is shared with its threads, so a thread left running when
// the test ends (a replaced or detached entry) still finds it; the gate opens
// when the last handle of it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "node/workers/state/worker_registry.h"

namespace vornu::test {

class WorkerGate {
  public:
    WorkerGate();
    ~WorkerGate();
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    void open();
    // A thread body that returns once the gate is open.
    std::function<void()> wait_body() const;

  private:
    struct State {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

struct HeldWorker {
    std::string type = "transcodecpu";
    double percentage = -1.0;
    bool bypassWorkerLimits = false;
    bool idle = false;
    std::string file;
};

// An entry whose thread runs until the gate opens.
WorkerEntry held_worker_entry(const WorkerGate& gate, const std::string& id,
                              const HeldWorker& shown = {});
// An entry whose thread runs `body` (and has ended once this returns).
WorkerEntry ended_worker_entry(const std::string& id, std::function<void()> body);

// Waits until the thread has ended (at most `limit`); true when it has.
bool wait_until_finished(const ThreadHandle& thread,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vornu::test
