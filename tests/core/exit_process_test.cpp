#include "core/exit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/process/children_ending_with_node.h"
#include "tests/support/subreaper.h"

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

}  // namespace
}  // namespace vornu
