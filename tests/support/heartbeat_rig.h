// A heartbeat context for tests: pointed at a server address (usually a fake
// server session), on a clock that moves only when the test says so, with its
// log captured and the reconnect requests it sends kept for counting.
//
// The relay's CPU readings pause without waiting. Build one per test and keep
// it in place: the hooks refer to its clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "node/node_management/heartbeat_context.h"
#include "tests/support/log_capture.h"

namespace vornu::test {

class ManualClock {
  public:
    std::chrono::steady_clock::time_point now() const { return base_ + offset_.load(); }
    void advance(std::chrono::steady_clock::duration by) { offset_ = offset_.load() + by; }

  private:
    const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> offset_{};
};

class HeartbeatRig {
  public:
    explicit HeartbeatRig(const std::string& server_url, uint64_t poll_interval = 2000);
    HeartbeatRig(const HeartbeatRig&) = delete;
    HeartbeatRig& operator=(const HeartbeatRig&) = delete;

    // Registered under `generation` with the plugins synced.
    void make_ready(uint64_t generation = 1);

    ManualClock clock;
    LogCapture log;
    NodeConfig config;
    RunStateHandle run_state;
    ReconnectReceiver reconnects;
    HeartbeatContext context;
};

}  // namespace vornu::test
