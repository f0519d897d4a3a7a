/*
 * Checks two pieces of link bookkeeping: the reconnect delay rule, run over a table of current
 * delays and failure kinds, and clear_link_state, run on a shared run state filled with
 * non-default values to see which fields reset and which survive.
 */
#include "node/node_management/socket_link_state.h"

#include <gtest/gtest.h>

#include "core/config/runtime_paths.h"
#include "node/configs/config_handler.h"

namespace vornu {
namespace {

TEST(NextReconnectDelay, AuthFailuresTripleUpToTheCapOthersReset) {
    struct Case {
        uint64_t current;
        bool auth_failed;
        uint64_t next;
    };
    // An auth failure triples the delay up to a 180000 ms cap: 59999 gives 179997, 60000 reaches
    // the cap, and a product that wraps past UINT64_MAX still lands on the cap. Zero stays zero,
    // and any other failure resets to 10000.
    const Case cases[] = {
        {10000, true, 30000},
        {30000, true, 90000},
        {90000, true, 180000},
        {180000, true, 180000},
        {59999, true, 179997},
        {60000, true, 180000},  // the product 180000 is above 179999
        {UINT64_MAX, true, 180000},
        {UINT64_MAX / 3 + 1, true, 180000},  // the product overflows
        {0, true, 0},
        {90000, false, 10000},
        {0, false, 10000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_reconnect_delay_ms(c.current, c.auth_failed), c.next)
            << c.current << (c.auth_failed ? " auth" : " other");
    }
}

TEST(ClearLinkState, DropsRegistrationSyncAndTheServersNumbers) {
    NodeConfig config;
    RuntimePaths paths;
    auto handle = share_run_state(new_node_run_state(config, paths));
    {
        // The lock lives only in this block, so it is released before clear_link_state gets the
        // handle.
        auto state = lock_run_state(handle);
        state->registered = true;
        state->plugins_synced = true;
        state->queue_lengths = {1, 2, 3, 4};
        state->worker_limits = {5, 6, 7, 8};
        state->connection_generation = 4;
        state->server_version = "2.81.01";
    }
    clear_link_state(handle);
    auto state = lock_run_state(handle);
    EXPECT_FALSE(state->registered);
    EXPECT_FALSE(state->plugins_synced);
    EXPECT_EQ(state->queue_lengths, WorkerTypeCounts{});
    EXPECT_EQ(state->worker_limits, WorkerTypeCounts{});
    // The generation only grows and the server's version stays known.
    EXPECT_EQ(state->connection_generation, 4u);
    EXPECT_EQ(state->server_version, "2.81.01");
}

}  // namespace
}  // namespace vornu
