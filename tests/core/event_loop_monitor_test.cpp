#include "core/event_loop_monitor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/env.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

TEST(BlockingMonitor, LatenessThreshold) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::optional<uint64_t> reported;
    };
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
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"false", true}, {"0", true}};
    for (const auto& c : cases) {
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

// The whole process is stopped for about a second: one warning.
TEST(BlockingMonitor, StoppedProcessWarnsOnce) {
    test::LogCapture log;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        env_set("debugBlocking", "true");
        start_blocking_monitor(log.logger());
        (void)!write(ready[1], "x", 1);
        std::this_thread::sleep_for(3s);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::this_thread::sleep_for(300ms);
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(1s);
    kill(child, SIGCONT);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));

    size_t warnings = 0;
    for (const auto& line : log.lines()) {
        const std::string prefix = "WARN A Vornu process was blocked for ";
        if (line.rfind(prefix, 0) != 0) continue;
        ++warnings;
        const auto ms = std::stoul(line.substr(prefix.size()));
        EXPECT_GE(ms, 700u) << line;
        EXPECT_LE(ms, 1500u) << line;
        EXPECT_TRUE(line.ends_with("ms, operation started here:")) << line;
    }
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace vornu
