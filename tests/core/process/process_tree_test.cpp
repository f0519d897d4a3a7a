/*
 * Tests the process-table helpers. descendants_of and is_descendant_of walk a snapshot of pid and
 * parent pairs. list_processes, parent_pid_of and process_runs_program read live processes,
 * pipe_holders finds processes holding a pipe by its inode, and kill_process_trees kills whole
 * trees. The snapshot test uses a fixed table with a parent loop to show the walks end. The live
 * tests start real children and clean them up with kills and waits.
 */
#include "core/process/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/child_process.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"

namespace vornu {
namespace {

TEST(ProcessTree, DescendantsFromOneSnapshot) {
    // 1 -> 10 -> 11 -> 12, 10 -> 13; 20 unrelated; 30 <-> 31 a broken loop.
    const std::vector<ProcEntry> table = {{10, 1}, {11, 10}, {12, 11}, {13, 10},
                                          {20, 1}, {30, 31}, {31, 30}};
    auto below = descendants_of(10, table);
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<pid_t>{11, 12, 13}));
    EXPECT_TRUE(descendants_of(12, table).empty());
    // From 30 the walk reaches 31 and stops instead of circling back, so the start pid is never
    // listed as its own descendant.
    EXPECT_EQ(descendants_of(30, table), (std::vector<pid_t>{31}));

    struct Case {
        pid_t pid, ancestor;
        bool below;
    };
    // {10,10}: a process is not its own descendant; {99,1}: a pid missing from the table is below
    // nothing; {30,1}: the loop never reaches 1, so the walk returns false instead of spinning.
    const Case cases[] = {{12, 10, true},  {12, 1, true},  {13, 11, false}, {20, 10, false},
                          {10, 10, false}, {99, 1, false}, {30, 1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_descendant_of(c.pid, c.ancestor, table), c.below)
            << c.pid << " " << c.ancestor;
    }
}

TEST(ProcessTree, PipeHoldersLeaveOutAForkOfThisProgramThatHasNotStartedItsOwn) {
    // A child being started on another thread holds every descriptor of the
    // node until its exec; killing it as a pipe holder killed a sibling tool.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    struct stat pipe_stat {};
    ASSERT_EQ(fstat(ends[0], &pipe_stat), 0);
    // The first fork stays in this program and holds the pipe like a child not yet exec'd; the
    // second clears close-on-exec on the write end and execs sleep, so it keeps the pipe open past
    // exec.
    const pid_t starting = fork();
    if (starting == 0) {
        for (;;)
            pause();
    }
    const pid_t started = fork();
    if (started == 0) {
        fcntl(ends[1], F_SETFD, 0);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(starting, 0);
    ASSERT_GT(started, 0);
    const auto own = std::filesystem::read_symlink("/proc/self/exe");
    const auto exe_of = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    };
    // Waits up to about ten seconds for the second child's exe link to stop naming this program,
    // which means its exec is done; until then the two children look alike.
    for (int i = 0; i < 1000 && exe_of(started) == own; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Only the exec'd sleep counts as a holder; the fork still running this program is left out
    // even though it holds both ends.
    EXPECT_EQ(pipe_holders({pipe_stat.st_ino}), std::vector<pid_t>{started});
    for (pid_t pid : {starting, started}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(ends[0]);
    close(ends[1]);
}

TEST(ProcessTree, LiveProcessesAndProgramNames) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = spawn_child(o);
    ASSERT_TRUE(child.ok());
    const pid_t pid = (*child)->pid();
    EXPECT_EQ(parent_pid_of(pid), getpid());
    EXPECT_TRUE(is_descendant_of(pid, getpid(), list_processes()));
    // Only the bare program name matches exactly: a prefix or the full path does not.
    EXPECT_TRUE(process_runs_program(pid, "sleep"));
    EXPECT_FALSE(process_runs_program(pid, "slee"));
    EXPECT_FALSE(process_runs_program(pid, "/bin/sleep"));
    (*child)->kill_tree();
    // Once kill_tree returns, the pid is gone, so both lookups come up empty.
    EXPECT_FALSE(parent_pid_of(pid));
    EXPECT_FALSE(process_runs_program(pid, "sleep"));
}

// SIGSTOP lands after a fork under way: the tree must be listed only once its
// members show as stopped, or a child born in that moment outlives the kill.
TEST(ProcessTree, KillLeavesNoChildOfAParentThatWasForking) {
    test::become_subreaper();
    for (int round = 0; round < 20; ++round) {
        SpawnOptions o;
        o.program = "/bin/sh";
        // The shell forks 400 background sleeps in a loop, so the kill is likely to land while it
        // is forking; twenty rounds repeat that race.
        o.args = {"-c", "i=0; while [ $i -lt 400 ]; do sleep 300 & i=$((i+1)); done; wait"};
        auto child = spawn_child(o);
        ASSERT_TRUE(child.ok());
        const pid_t pid = (*child)->pid();
        ASSERT_TRUE(test::poll_until(
            [&] { return descendants_of(pid, list_processes()).size() >= 3; }, test::kPollLimit));
        kill_process_trees({pid});
        const bool none_left = test::wait_until_no_descendants(std::chrono::seconds(10));
        // On failure the leftovers are killed before the assert, so later tests do not inherit
        // them.
        if (!none_left) kill_process_trees(test::live_descendants());
        ASSERT_TRUE(none_left) << "round " << round;
    }
}

}  // namespace
}  // namespace vornu
