#include "node/node_management/reconnect_channel.h"

namespace vornu {

// The messages carry no data, so the channel is a count of pending ones.

void ReconnectSender::send() const {
    if (!pending_) return;
    uint64_t count = pending_->load();
    // Saturates instead of wrapping to "nothing pending".
    while (count != UINT64_MAX && !pending_->compare_exchange_weak(count, count + 1)) {
    }
}

bool ReconnectReceiver::try_take() {
    if (!pending_) return false;
    uint64_t count = pending_->load();
    while (count > 0 && !pending_->compare_exchange_weak(count, count - 1)) {
    }
    return count > 0;
}

uint64_t ReconnectReceiver::drain() {
    return pending_ ? pending_->exchange(0) : 0;
}

std::pair<ReconnectSender, ReconnectReceiver> make_reconnect_channel() {
    auto pending = std::make_shared<std::atomic<uint64_t>>(0);
    return {ReconnectSender(pending), ReconnectReceiver(pending)};
}

}  // namespace vornu
