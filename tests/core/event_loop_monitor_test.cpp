/*
 * Tests the event-loop blocking monitor. blocked_lateness_ms decides whether an elapsed tick is
 * reported and by how much. start_blocking_monitor starts only when debugBlocking is non-empty and
 * logs a warning when it starts. A forked child running the monitor is stopped for one second to
 * check that exactly one "blocked" warning follows. Pipes order the steps between parent and
 * child, and /proc is read to wait until the monitor thread is sleeping.
 */
#include "core/event_loop_monitor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

TEST(BlockingMonitor, LatenessThreshold) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::optional<uint64_t> reported;
    };
    // Below 600 ms nothing is reported. At or above 600 ms, 100 ms is subtracted and
    // sub-millisecond parts are dropped, so 600999 us gives 500 and 3000 ms gives 2900.
    const Case cases[] = {
        {50ms, std::nullopt},     {100ms, std::nullopt}, {599ms, std::nullopt},
        {599999us, std::nullopt}, {600ms, 500},          {600999us, 500},  // fractions dropped
        {3000ms, 2900},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blocked_lateness_ms(c.elapsed), c.reported) << c.elapsed.count();
    }
}

TEST(BlockingMonitor, StartsForAnyNonEmptyValue) {
    struct Case {
        std::optional<std::string> value;
        bool starts;
    };
    // Any non-empty value starts the monitor, including "false" and "0".
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"false", true}, {"0", true}};
    for (const auto& c : cases) {
        // A new capture for each row makes the count cover only that row's start.
        test::LogCapture log;
        if (c.value) {
            env_set("debugBlocking", *c.value);
        } else {
            env_unset("debugBlocking");
        }
        start_blocking_monitor(log.logger());
        EXPECT_EQ(log.count("WARN Blocking monitor is enabled"), c.starts ? 1u : 0u);
    }
}

// The monitor thread of `pid` sleeps between its ticks: it has taken the time
// a stop is measured from.
bool monitor_asleep(pid_t pid) {
    // A missing task folder ends the loop through the error code, so a process that has exited
    // gives false.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string stat = test::read_proc_file(task.path().string() + "/stat");
        // The name lies between the first '(' and the last ')', since the name can itself hold
        // parentheses. The state letter sits two characters after the last ')'.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        // The thread name is cut to 15 characters.
        const std::string name = stat.substr(open + 1, close - open - 1);
        // 'S' is the sleeping state letter in /proc stat.
        if (name.starts_with("vornu-event") && stat[close + 2] == 'S') return true;
    }
    return false;
}

size_t blocked_warnings(const test::LogCapture& log) {
    size_t count = 0;
    for (const auto& line : log.lines())
        count += line.starts_with("WARN A Vornu process was blocked for ") ? 1 : 0;
    return count;
}

// The whole process is stopped for about a second: one warning.
TEST(BlockingMonitor, StoppedProcessWarnsOnce) {
    test::LogCapture log;
    // The child writes to ready once the monitor has started, and waits on done until the parent
    // lets it exit.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        env_set("debugBlocking", "true");
        start_blocking_monitor(log.logger());
        (void)!write(ready[1], "x", 1);
        char end;
        (void)!read(done[0], &end, 1);
        // _exit ends the child without running the test framework's exit handlers a second time.
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // Waiting for the monitor to sleep makes the stop start after a tick has taken its start time.
    EXPECT_TRUE(test::poll_until([&] { return monitor_asleep(child); }));
    const auto stop = std::chrono::steady_clock::now();
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(1s);
    kill(child, SIGCONT);
    // The real length of the stop is measured, because it can exceed the one-second sleep.
    const auto stopped = std::chrono::steady_clock::now() - stop;
    // The tick after the stop warns; the child ends once it has.
    EXPECT_TRUE(test::poll_until([&] { return blocked_warnings(log) > 0; }));
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));

    // The upper bound allows for a loaded machine's late ticks beside the stop.
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(stopped) + 1000ms;
    for (const auto& line : log.lines()) {
        const std::string prefix = "WARN A Vornu process was blocked for ";
        if (line.rfind(prefix, 0) != 0) continue;
        const auto ms = std::stoul(line.substr(prefix.size()));
        // 700 ms leaves room below the roughly 900 ms a one-second stop yields once 100 ms is
        // subtracted.
        EXPECT_GE(ms, 700u) << line;
        EXPECT_LE(ms, static_cast<unsigned long>(most.count())) << line;
        EXPECT_TRUE(line.ends_with("ms, operation started here:")) << line;
    }
    // The stop spans one late tick, so exactly one warning is expected.
    EXPECT_EQ(blocked_warnings(log), 1u);
}

}  // namespace
}  // namespace vornu
