#include "node/node_management/reconnect_channel.h"

namespace vornu {

// The messages carry no data, so the channel is a count of pending ones.

namespace reconnect_detail {

void Pending::notify() {
    // Taking the lock orders the change before a waiter's next check, so the
    // wake-up is never lost between its check and its sleep.
    { std::lock_guard lock(mutex); }
    changed.notify_all();
}

}  // namespace reconnect_detail

void ReconnectSender::send() const {
    uint64_t count = pending_->count.load();
    // Saturates instead of wrapping to "nothing pending".
    while (count != UINT64_MAX && !pending_->count.compare_exchange_weak(count, count + 1)) {
    }
    pending_->notify();
}

bool ReconnectReceiver::try_take() {
    uint64_t count = pending_->count.load();
    while (count > 0 && !pending_->count.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0;
}

uint64_t ReconnectReceiver::drain() {
    return pending_->count.exchange(0);
}

void ReconnectReceiver::wait_for_request(const std::function<bool()>& done) {
    std::unique_lock lock(pending_->mutex);
    pending_->changed.wait(lock, [&] { return pending_->count.load() > 0 || done(); });
}

std::function<void()> ReconnectReceiver::wake_up() const {
    return [pending = pending_] { pending->notify(); };
}

std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel() {
    auto pending = std::make_shared<reconnect_detail::Pending>();
    return {ReconnectSender(pending), ReconnectReceiver(pending)};
}

}  // namespace vornu
