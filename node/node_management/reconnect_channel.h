// The reconnect-request channel: how other threads ask the socket link for a
// fresh connection.
//
// An unbounded channel of empty messages. Any number of senders (the
// heartbeat's failure recovery) may send from any thread; the socket link
// thread alone holds the receiver and only polls it, never blocking. A
// pending message makes the link drop its current connection and connect again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vornu {

class ReconnectReceiver;

class ReconnectSender {
  public:
    ReconnectSender() = default;
    // Queues one request; never blocks, never fails.
    void send() const;

  private:
    friend std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();
    explicit ReconnectSender(std::shared_ptr<std::atomic<uint64_t>> pending)
        : pending_(std::move(pending)) {}
    std::shared_ptr<std::atomic<uint64_t>> pending_;
};

class ReconnectReceiver {
  public:
    ReconnectReceiver() = default;
    // Takes one pending request; false when none is pending.
    bool try_take();
    // Takes and discards every pending request; returns how many there were.
    uint64_t drain();

  private:
    friend std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();
    explicit ReconnectReceiver(std::shared_ptr<std::atomic<uint64_t>> pending)
        : pending_(std::move(pending)) {}
    std::shared_ptr<std::atomic<uint64_t>> pending_;
};

std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();

}  // namespace vornu
