#include "node/node_management/command_funcs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

class CommandActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_state = share_run_state(new_node_run_state(NodeConfig{}, RuntimePaths{}));
        context = new_node_context(ServerConnection{}, NodeConfig{}, RuntimePaths{}, log.logger(),
                                   run_state, SeededWorkerLimits{}, false);
    }
    // Registers the node under `generation`.
    void register_as(uint64_t generation) {
        auto state = lock_run_state(run_state);
        state->registered = true;
        state->connection_generation = generation;
        state->plugins_synced = false;
    }
    bool synced() { return lock_run_state(run_state)->plugins_synced; }

    test::LogCapture log;
    RunStateHandle run_state;
    NodeContext context;
    SocketHandle socket;
};

TEST_F(CommandActionsTest, SyncOfTheCurrentConnectionMarksTheNodeReady) {
    register_as(3);
    int syncs = 0;
    CommandActionServices services;
    services.sync_plugins = [&](const NodeContext&, const Logger&) { ++syncs; };
    run_command_action(SyncPluginsAction{3}, run_state, log.logger(), context, socket, services);
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(synced());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Node plugin sync command received"}));
}

TEST_F(CommandActionsTest, SyncThatOutlivesItsConnectionLeavesTheNodeUnready) {
    struct Case {
        const char* name;
        bool registered;
        uint64_t current;
    };
    const Case cases[] = {{"newer connection", true, 4}, {"unregistered", false, 3}};
    for (const auto& c : cases) {
        test::LogCapture capture;
        register_as(c.current);
        lock_run_state(run_state)->registered = c.registered;
        CommandActionServices services;
        services.sync_plugins = [](const NodeContext&, const Logger&) {};
        run_command_action(SyncPluginsAction{3}, run_state, capture.logger(), context, socket,
                           services);
        EXPECT_FALSE(synced()) << c.name;
        EXPECT_EQ(capture.count("WARN Ignoring stale node plugin sync completion from an older "
                                "connection lifecycle"),
                  1u)
            << c.name;
    }
}

TEST_F(CommandActionsTest, ActionsRunInOrderOnTheirOwnThreadAndAnEmptyListStartsNone) {
    register_as(7);
    std::promise<std::string> thread_name;
    std::atomic<int> calls{0};
    CommandActionServices services;
    services.sync_plugins = [&](const NodeContext&, const Logger&) {
        if (++calls == 2) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name.set_value(name);
        }
    };
    spawn_command_action_thread({}, run_state, log.logger(), context, socket, services);
    spawn_command_action_thread({SyncPluginsAction{6}, SyncPluginsAction{7}}, run_state,
                                log.logger(), context, socket, services);
    auto name = thread_name.get_future();
    ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(name.get(), "vornu-node-comm");
    for (int i = 0; i < 500 && !synced(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(synced());
    EXPECT_EQ(calls.load(), 2);
    // The first action belonged to an older connection; the second made the node ready.
    EXPECT_EQ(log.count("WARN Ignoring stale node plugin sync completion from an older "
                        "connection lifecycle"),
              1u);
}

}  // namespace
}  // namespace vornu
