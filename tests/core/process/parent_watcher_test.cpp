#include "core/process/parent_watcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

struct TrayRun {
    pid_t tray = 0;
    pid_t node = 0;
};

// This test process plays the grandparent (a subreaper, so the node is
// handed to it when the tray ends); a forked "tray" starts a forked "node"
// that runs the tray detection, then the tray exits.
TrayRun start_tray_and_node(const Logger& logger, const std::string& executed_by_tray) {
    // node_ready carries one byte from the node to the tray once detection runs; to_test carries
    // the node's pid from the tray to this process.
    int node_ready[2], to_test[2];
    if (pipe(node_ready) != 0 || pipe(to_test) != 0) return {};
    TrayRun run;
    run.tray = fork();
    if (run.tray == 0) {
        const pid_t node = fork();
        if (node == 0) {
            env_set("executedByTray", executed_by_tray);
            start_tray_detection(logger);
            (void)!write(node_ready[1], "x", 1);
            // The sleep outlasts every wait in these tests, so exit code 0 can come only from the
            // watcher, and 3 marks a node that outlived its sleep.
            std::this_thread::sleep_for(60s);
            _exit(3);
        }
        char byte;
        (void)!read(node_ready[0], &byte, 1);  // the node is watching
        (void)!write(to_test[1], &node, sizeof node);
        _exit(0);
    }
    (void)!read(to_test[0], &run.node, sizeof run.node);
    for (int fd : {node_ready[0], node_ready[1], to_test[0], to_test[1]})
        close(fd);
    int status;
    // Collects the tray's exit; the node it leaves behind is now a child of this subreaper.
    waitpid(run.tray, &status, 0);
    return run;
}

// The exit code of `pid` once it ends within `timeout`, else nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> code;
    test::poll_until(
        [&] {
            int status;
            if (waitpid(pid, &status, WNOHANG) != pid) return false;
            // A death by signal becomes the negative signal number, so SIGKILL gives -9 and cannot
            // pass for an exit code.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        },
        timeout);
    return code;
}

TEST(ParentWatcher, NodeEndsWithCodeZeroWhenTheTrayIsGone) {
    test::become_subreaper();
    test::LogCapture log;
    const TrayRun run = start_tray_and_node(log.logger(), "true");
    ASSERT_GT(run.node, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(run.node, 15s), 0);
    // The node must end within one check interval, plus a second, of being started.
    EXPECT_LE(std::chrono::steady_clock::now() - start, kParentCheckInterval + 1s);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO Parent process " + std::to_string(run.tray) +
                                        " disappeared, shutting down process"}));
    EXPECT_EQ(kParentCheckInterval, 5000ms);
}

TEST(ParentWatcher, OnlyExactlyTrueStartsTheWatcher) {
    test::become_subreaper();
    // A value in other case, a numeric true and an empty value each leave the watcher off. The
    // node keeps sleeping, is killed here and logs nothing.
    for (const std::string value : {"True", "1", ""}) {
        test::LogCapture log;
        const TrayRun run = start_tray_and_node(log.logger(), value);
        ASSERT_GT(run.node, 0);
        EXPECT_FALSE(wait_exit(run.node, 1s)) << value;
        kill(run.node, SIGKILL);
        waitpid(run.node, nullptr, 0);
        EXPECT_TRUE(log.lines().empty()) << value;
    }
}

}  // namespace
}  // namespace vornu
