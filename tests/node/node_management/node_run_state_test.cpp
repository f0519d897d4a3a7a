/*
 * Checks that a new run state takes its intervals and defaults from the node config. It also
 * checks that the shared handle stays usable after a holder throws and loses no updates under
 * contention. Last, it checks that worker_type_counts_from_json reads numbers leniently for each
 * worker type.
 */
#include "node/node_management/node_run_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornu {
namespace {

TEST(NodeRunState, FreshStateFollowsThePollInterval) {
    NodeConfig config;
    config.pollInterval = 2000;
    RuntimePaths paths;
    paths.configsDir = "/data/configs";
    const auto now = std::chrono::steady_clock::now();

    // With a 2000 ms poll interval, the base and heartbeat intervals are 2000, the launch pause
    // 2500 and the maximum interval 16000. The stall check is due at the given now, and priority
    // is first applied 60 s after it.
    const NodeRunState state = new_node_run_state(config, paths, now);
    EXPECT_EQ(state.base_interval_ms, 2000u);
    EXPECT_EQ(state.heartbeat_interval_ms, 2000u);
    EXPECT_EQ(state.launch_pause_ms, 2500u);
    EXPECT_EQ(state.max_interval_ms, 16000u);
    EXPECT_EQ(state.queue_lengths, WorkerTypeCounts{});
    EXPECT_EQ(state.worker_limits, WorkerTypeCounts{});
    EXPECT_EQ(state.process_priority, "normal");
    EXPECT_EQ(state.next_stall_check, now);
    EXPECT_EQ(state.next_priority_apply, now + std::chrono::seconds(60));
    EXPECT_EQ(state.stall_check_interval_s, 300u);
    EXPECT_FALSE(state.registered || state.plugins_synced || state.version_check_running ||
                 state.version_mismatch || state.stall_detector_enabled);
    EXPECT_EQ(state.runtime_paths.configsDir, "/data/configs");
    EXPECT_TRUE(state.server_version.empty() && state.server_build_date.empty() &&
                state.server_required_version.empty());

    // At the largest poll interval, the launch pause is expected to stop at the uint64 maximum
    // instead of wrapping.
    config.pollInterval = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(new_node_run_state(config, paths, now).launch_pause_ms,
              std::numeric_limits<uint64_t>::max());
}

TEST(NodeRunState, LockIsTakenOverAfterAHolderThrew) {
    const RunStateHandle handle = share_run_state(new_node_run_state(NodeConfig{}, RuntimePaths{}));
    std::thread failing([&] {
        try {
            // The write made before the throw must survive, and the next lock must still succeed
            // once the guard unwinds.
            auto state = lock_run_state(handle);
            state->server_version = "2.81.01";
            throw std::runtime_error("failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
    });
    failing.join();
    EXPECT_EQ(lock_run_state(handle)->server_version, "2.81.01");
}

TEST(NodeRunState, UpdatesFromManyThreadsAreNotLost) {
    const RunStateHandle handle = share_run_state(new_node_run_state(NodeConfig{}, RuntimePaths{}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each increment takes and drops its own lock through the temporary guard; 8 threads
            // times 1000 increments must total 8000.
            for (int i = 0; i < 1000; ++i)
                ++lock_run_state(handle)->connection_generation;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(lock_run_state(handle)->connection_generation, 8000u);
}

TEST(WorkerTypeCountsFromJson, ReadsNumbersLenientlyPerType) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* json;           // nullptr: no value
        WorkerTypeCounts expected;  // healthcheck cpu, gpu, transcode cpu, gpu
    };
    // String numbers, booleans, null, arrays and objects read as 0. Fractions go toward zero, so
    // 1.7 gives 1 and -2.9 gives -2. Values out of range, such as 1e30 or the uint64 maximum,
    // clamp to the int64 limits. Input that is not an object gives all zeros.
    const Case cases[] = {
        {R"({"transcodecpu":2,"healthcheckgpu":"1","transcodegpu":1.7})", {0, 0, 2, 1}},
        {nullptr, {}},
        {"null", {}},
        {"[1,2,3,4]", {}},
        {R"({"healthcheckcpu":-3})", {-3, 0, 0, 0}},
        {R"({"healthcheckcpu":1e30,"healthcheckgpu":-1e30})", {kMax, kMin, 0, 0}},
        {R"({"transcodecpu":18446744073709551615})", {0, 0, kMax, 0}},
        {R"({"transcodecpu":-2.9,"transcodegpu":true})", {0, 0, -2, 0}},
        {R"({"healthcheckcpu":null,"healthcheckgpu":[1],"transcodecpu":{}})", {}},
    };
    for (const auto& c : cases) {
        // A nullptr json becomes nullopt, so the no-value path is tested apart from a JSON null.
        const std::optional<Json> value =
            c.json ? std::optional<Json>(Json::parse(c.json)) : std::nullopt;
        EXPECT_EQ(worker_type_counts_from_json(value), c.expected) << (c.json ? c.json : "none");
    }
}

}  // namespace
}  // namespace vornu
