#include "node/node_management/reconnect_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vornu {
namespace {

TEST(ReconnectChannel, EachRequestIsTakenOnce) {
    auto [sender, receiver] = make_reconnect_channel();
    EXPECT_FALSE(receiver.try_take());
    sender.send();
    const ReconnectSender copy = sender;  // a copy sends into the same channel
    copy.send();
    EXPECT_TRUE(receiver.try_take());
    EXPECT_TRUE(receiver.try_take());
    EXPECT_FALSE(receiver.try_take());
}

TEST(ReconnectChannel, DrainDiscardsEverythingPending) {
    auto [sender, receiver] = make_reconnect_channel();
    for (int i = 0; i < 5; ++i)
        sender.send();
    EXPECT_EQ(receiver.drain(), 5u);
    EXPECT_FALSE(receiver.try_take());
    EXPECT_EQ(receiver.drain(), 0u);
}

TEST(ReconnectChannel, SendersOnManyThreadsLoseNothing) {
    auto [sender, receiver] = make_reconnect_channel();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([sender = sender] {
            for (int i = 0; i < 1000; ++i)
                sender.send();
        });
    }
    uint64_t taken = 0;
    while (taken < 2000)
        if (receiver.try_take()) ++taken;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(taken + receiver.drain(), 8000u);
}

// The link thread sleeps in the wait while it watches a live connection: a
// request from another thread, or a wake-up once its own condition holds,
// must end it (a lost wake-up would hang here).
TEST(ReconnectChannel, WaitEndsOnARequestOrOnAWakeUpOnceDoneHolds) {
    auto [sender, receiver] = make_reconnect_channel();
    for (int round = 0; round < 100; ++round) {
        std::thread requester([sender = sender] { sender.send(); });
        receiver.wait_for_request([] { return false; });
        requester.join();
        EXPECT_TRUE(receiver.try_take());

        std::atomic<bool> done{false};
        std::thread closer([&done, wake = receiver.wake_up()] {
            done = true;
            wake();
        });
        receiver.wait_for_request([&] { return done.load(); });
        closer.join();
        EXPECT_FALSE(receiver.try_take());
    }
}

TEST(ReconnectChannel, UnconnectedEndsDoNothing) {
    ReconnectSender sender;
    ReconnectReceiver receiver;
    sender.send();
    EXPECT_FALSE(receiver.try_take());
    EXPECT_EQ(receiver.drain(), 0u);
}

}  // namespace
}  // namespace vornu
