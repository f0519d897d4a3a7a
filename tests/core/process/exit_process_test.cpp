#include "core/process/exit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/process/child_process.h"
#include "core/process/children_ending_with_node.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

TEST(ExitProcess, EndsWithTheCodeAndFlushesBufferedOutput) {
    for (const int code : {0, 1, 3}) {
        EXPECT_EXIT(
            {
                // Fully buffered: without the flush the text would be lost.
                std::setvbuf(stderr, nullptr, _IOFBF, 4096);
                std::fputs("buffered before exit", stderr);
                exit_process(code);
            },
            testing::ExitedWithCode(code), "buffered before exit");
    }
}

// Starts a shell with a child of its own in a new group, lists it, and ends
// the process.
[[noreturn]] void exit_while_a_tool_runs() {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 300 & sleep 300"};
    o.new_process_group = true;
    auto child = spawn_child(o);
    if (!child) std::_Exit(9);
    auto guard = end_with_node(*child);
    exit_process(0);
}

// The node ending itself takes its running tools with it: their trees are
// killed before the process ends.
TEST(ExitProcess, KillsTheTreesOfTheListedChildrenFirst) {
    test::become_subreaper();
    EXPECT_EXIT(exit_while_a_tool_runs(), testing::ExitedWithCode(0), "");
    // The tool and its own child would now be orphans below this process.
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(10)));
}

// Starts two children (one with a grandchild, one spared), notes their pids
// and ends the process.
[[noreturn]] void start_children_and_exit(const std::filesystem::path& pids) {
    std::ofstream out(pids);
    for (const bool spare : {false, true}) {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", spare ? "exec sleep 300" : "sleep 300 & exec sleep 300"};
        o.stdout_mode = o.stderr_mode = Stdio::Null;
        o.close_other_descriptors = true;  // the death test's own pipe
        auto child = spawn_child(o);
        if (!child) std::_Exit(9);
        (*child)->detach();
        if (spare) spare_child_at_exit((*child)->pid());
        out << (*child)->pid() << "\n";
    }
    out.close();
    exit_process(0);
}

// An encoder must not outlive the node; the updater must.
TEST(ExitProcess, KillsTheTreesOfItsChildrenButTheSparedOne) {
    test::become_subreaper();
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    EXPECT_EXIT(start_children_and_exit(pids), testing::ExitedWithCode(0), "");
    pid_t killed = 0, kept = 0;
    std::ifstream in(pids);
    in >> killed >> kept;
    ASSERT_GT(kept, 0);
    // SIGKILL is sent before the exit, but the killed tree ends when the
    // scheduler gets to it: on a busy machine that is after this point.
    EXPECT_TRUE(test::still_alive_after({killed}, std::chrono::seconds(10)).empty());
    EXPECT_TRUE(test::process_alive(kept));
    ::kill(kept, SIGKILL);
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vornu
