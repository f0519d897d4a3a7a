#include "core/process/process_priority.h"

#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/process/child_process.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/encoder_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

// The nice value this test process started with (a niced test run shifts
// every untouched process by the same amount).
int base_nice() {
    static const int nice = ::getpriority(PRIO_PROCESS, 0);
    return nice;
}

using namespace std::chrono_literals;

TEST(ProcessPriority, ParsingAndNiceValues) {
    struct Case {
        std::string text;
        ProcessPriority priority;
        int nice;
    };
    const Case cases[] = {
        {" High ", ProcessPriority::High, -10},
        {"ABOVE NORMAL", ProcessPriority::AboveNormal, -5},
        {"normal", ProcessPriority::Normal, 0},
        {"below normal", ProcessPriority::BelowNormal, 10},
        {"\tlow\n", ProcessPriority::Low, 19},
        {"abovenormal", ProcessPriority::Normal, 0},
        {"above  normal", ProcessPriority::Normal, 0},
        {"realtime", ProcessPriority::Normal, 0},
        {"", ProcessPriority::Normal, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_process_priority(c.text), c.priority) << c.text;
        EXPECT_EQ(nice_value(c.priority), c.nice) << c.text;
    }
}

using test::thread_nice_values;

// Four encoder threads, so that every thread of the process is seen changing.
SpawnOptions endless_ffmpeg() {
    return test::endless_ffmpeg(4);
}

TEST(ProcessPriority, OnlyTheNodesOwnEncodersChangeOnEveryThread) {
    ignore_sigpipe();
    test::LogCapture log;
    auto ours = spawn_child(endless_ffmpeg());
    ASSERT_TRUE(ours.ok()) << ours.error();

    // An ffmpeg the node did not start: its starter exits at once, so it
    // belongs to init, not to this process.
    SpawnOptions detached;
    detached.program = "/bin/sh";
    detached.args = {"-c", "/usr/bin/ffmpeg \"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh"};
    for (size_t i = 0; i < endless_ffmpeg().args.size(); ++i) {
        detached.args.push_back(endless_ffmpeg().args[i]);
    }
    auto starter = run_captured(detached, 10s);
    ASSERT_TRUE(starter.ok());
    const pid_t other = std::stoi(starter->out);

    // Wait until our ffmpeg runs its worker threads.
    test::poll_until([&] { return thread_nice_values((*ours)->pid()).size() >= 2; }, 60s);
    ASSERT_GE(thread_nice_values((*ours)->pid()).size(), 2u);

    set_encoder_process_priority(parse_process_priority("below normal"), log.logger());
    for (int nice : thread_nice_values((*ours)->pid()))
        EXPECT_EQ(nice, 10);
    for (int nice : thread_nice_values(other))
        EXPECT_EQ(nice, base_nice());
    EXPECT_TRUE(log.lines().empty());

    set_encoder_process_priority(ProcessPriority::High, log.logger());
    for (int nice : thread_nice_values((*ours)->pid()))
        EXPECT_EQ(nice, -10);
    for (int nice : thread_nice_values(getpid()))
        EXPECT_EQ(nice, base_nice());

    kill(other, SIGKILL);
    (*ours)->kill_tree();
}

}  // namespace
}  // namespace vornu
