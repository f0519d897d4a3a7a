#include "node/node_management/startup_threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/auto_updates/startup_cleanup_gate.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

// Only a node whose type is exactly "unmapped" gets a cache cleaner; its
// first pass starts at once and reads the staged items, then the libraries.
// The threads never end, so the node runs in a child that leaves with _exit.
TEST(StartCacheCleanerThread, OnlyAnUnmappedNodeCleans) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir cache;
    test::LogCapture log;
    test::FakeServerSession other_nodes;
    test::FakeServerSession unmapped_node;
    for (auto* server : {&other_nodes, &unmapped_node})
        server->set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::array()}});
    const auto start = [&](const test::FakeServerSession& server, const std::string& type) {
        NodeConfig config;
        config.nodeType = type;
        config.unmappedNodeCache = cache.str();
        start_cache_cleaner_thread(parse_server_url(server.base_url(), "key").value(), config,
                                   log.logger(), [] { return std::vector<std::string>{}; });
    };
    const auto run_node = [&] {
        for (const char* type : {"mapped", "Unmapped", "unmapped ", ""})
            start(other_nodes, type);
        start(unmapped_node, "unmapped");
        const Json requests = unmapped_node.wait_for_requests(2, std::chrono::seconds(60));
        const auto names = thread_names();
        const bool read_in_order =
            requests.size() >= 2 &&
            requests[0]["body"].get<std::string>().find(R"("collection":"StagedJSONDB")") !=
                std::string::npos &&
            requests[1]["body"].get<std::string>().find(
                R"("collection":"LibrarySettingsJSONDB")") != std::string::npos;
        const bool one_cleaner = std::count(names.begin(), names.end(), "vornu-node-cach") == 1;
        const bool others_quiet = other_nodes.requests().empty();
        std::fprintf(stderr, "read_in_order=%d one_cleaner=%d others_quiet=%d\n", read_in_order,
                     one_cleaner, others_quiet);
        std::_Exit(read_in_order && one_cleaner && others_quiet ? 0 : 1);
    };
    EXPECT_EXIT(run_node(), testing::ExitedWithCode(0), "read_in_order=1 one_cleaner=1");
}

// The clean-up holds its gate from before its thread exists: an update or
// a hand-over that starts before the thread runs waits for the clean-up
// instead of losing its files and tracker flags to it. A clean-up that
// never runs does not keep the gate shut.
TEST(StartStartupCleanupThread, TheGateIsHeldBeforeTheCleanupThreadRuns) {
    using std::chrono::milliseconds;
    test::UpdateRig rig;
    std::function<void()> cleanup = prepare_startup_cleanup(rig.paths, rig.log.logger());
    EXPECT_FALSE(wait_for_startup_cleanup(rig.log.logger(), milliseconds(0)));
    cleanup();
    EXPECT_TRUE(wait_for_startup_cleanup(rig.log.logger(), milliseconds(0)));

    std::function<void()> dropped = prepare_startup_cleanup(rig.paths, rig.log.logger());
    EXPECT_FALSE(wait_for_startup_cleanup(rig.log.logger(), milliseconds(0)));
    dropped = nullptr;
    EXPECT_TRUE(wait_for_startup_cleanup(rig.log.logger(), milliseconds(0)));
}

}  // namespace
}  // namespace vornu
