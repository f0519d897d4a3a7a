// The reconnect-request channel: how other threads ask the socket link for a
// fresh connection.
//
// An unbounded channel of empty messages. Any number of senders (the
// heartbeat's failure recovery) may send from any thread; the socket link
// thread alone holds the receiver. It takes requests without waiting, or
// sleeps in wait_for_request until a request or a wake-up (the link's close)
// arrives, so a watched link costs no wake-ups while nothing happens. A
// pending message makes the link drop its current connection and connect again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vornu {

class ReconnectReceiver;

namespace reconnect_detail {
struct Pending {
    std::atomic<uint64_t> count{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Wakes the receiver's wait; any thread.
    void notify();
};
}  // namespace reconnect_detail

// A default-made sender or receiver is the end of a channel of its own.
class ReconnectSender {
  public:
    ReconnectSender() = default;
    // Queues one request; never blocks, never fails.
    void send() const;

  private:
    friend std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();
    explicit ReconnectSender(std::shared_ptr<reconnect_detail::Pending> pending)
        : pending_(std::move(pending)) {}
    std::shared_ptr<reconnect_detail::Pending> pending_ =
        std::make_shared<reconnect_detail::Pending>();
};

class ReconnectReceiver {
  public:
    ReconnectReceiver() = default;
    // Takes one pending request; false when none is pending.
    bool try_take();
    // Takes and discards every pending request; returns how many there were.
    uint64_t drain();
    // Blocks until a request is pending (left for try_take) or `done` holds.
    // `done` is checked at the start and after every wake-up().
    void wait_for_request(const std::function<bool()>& done);
    // What ends such a wait early so that `done` is checked again; any thread.
    std::function<void()> wake_up() const;

  private:
    friend std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();
    explicit ReconnectReceiver(std::shared_ptr<reconnect_detail::Pending> pending)
        : pending_(std::move(pending)) {}
    std::shared_ptr<reconnect_detail::Pending> pending_ =
        std::make_shared<reconnect_detail::Pending>();
};

std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel();

}  // namespace vornu
