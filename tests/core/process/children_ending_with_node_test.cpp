/*
 * Tests the list of children whose process trees are killed when the node ends. end_with_node
 * lists a child and returns a guard; the guard leaving scope, or release(), takes the child off
 * the list, and kill_children_ending_with_node kills the trees still listed. Counts are compared
 * with the number listed when the test starts.
 */
#include "core/process/children_ending_with_node.h"

#include <gtest/gtest.h>

#include "tests/support/subreaper.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ChildProcess> start_sleeper() {
    SpawnOptions o;
    o.program = "/bin/sh";
    // The shell puts one sleep in the background and runs another, so each child heads a tree with
    // a grandchild to kill.
    o.args = {"-c", "sleep 300 & sleep 300"};
    o.new_process_group = true;
    auto child = spawn_child(o);
    EXPECT_TRUE(child.ok());
    return child ? *child : nullptr;
}

TEST(ChildrenEndingWithNode, ListedTreesAreKilledUnlistedOnesAreLeft) {
    test::become_subreaper();
    const size_t before = children_ending_with_node();
    auto listed = start_sleeper();
    auto released = start_sleeper();
    ASSERT_TRUE(listed && released);
    auto guard = end_with_node(listed);
    {
        auto other = end_with_node(released);
        EXPECT_EQ(children_ending_with_node(), before + 2);
    }
    EXPECT_EQ(children_ending_with_node(), before + 1);
    // A child already dropped is skipped.
    {
        auto gone = start_sleeper();
        auto gone_guard = end_with_node(gone);
        // After this reset the listed entry points to a child no longer held anywhere, and the
        // kill below must pass over it.
        gone.reset();
        EndingWithNodeGuard moved = std::move(gone_guard);
        kill_children_ending_with_node();
    }

    ASSERT_TRUE(listed->try_wait().has_value());
    // -9 is the number for death by SIGKILL, so the listed tree was killed rather than ending on
    // its own.
    EXPECT_EQ(listed->try_wait()->number(), -9);
    // The released child left the list when its guard left scope, so the kill spared it.
    EXPECT_FALSE(released->wait_for(100ms).has_value());
    guard.release();
    EXPECT_EQ(children_ending_with_node(), before);
    // The spared tree is still running and must be killed here before checking that no descendants
    // remain.
    released->kill_tree();
    EXPECT_TRUE(test::wait_until_no_descendants(10s));
}

}  // namespace
}  // namespace vornu
