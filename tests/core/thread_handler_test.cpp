#include "core/thread_handler.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/panic_hook.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

TEST(ThreadHandler, TaskValueComesBackAndNothingIsLogged) {
    test::LogCapture log;
    auto result = run_named_thread_and_join(
        "g", "x", [] { return 42; }, log.logger());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 42);
    auto done = run_named_thread_and_join(
        "g", "y", [] {}, log.logger());
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ThreadHandler, FailedTaskGivesThePanickedTextLoggedOnce) {
    struct Case {
        std::function<int()> task;
        std::string error;
    };
    const Case cases[] = {
        {[]() -> int { throw std::runtime_error("boom"); }, "Thread g.x panicked: boom"},
        {[]() -> int { throw "borrowed"; }, "Thread g.x panicked: borrowed"},
        {[]() -> int { throw 7; }, "Thread g.x panicked: unknown panic"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        install_logging_panic_hook(log.logger());
        auto result = run_named_thread_and_join("g", "x", c.task, log.logger());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(log.count("ERROR " + c.error), 1u);
        // The fatal-error hook reported it too, and this process goes on.
        EXPECT_EQ(log.count("FATAL Uncaught Exception:"), 1u);
    }
}

TEST(ThreadHandler, SystemNameIsCutFullNameKept) {
    struct Case {
        std::string name;
        std::string system;
    };
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"vornu-event-loop-monitor", "vornu-event-loo"},
        {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},  // é ends at byte 15
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},           // é would be cut in two
    };
    for (const auto& c : cases)
        EXPECT_EQ(system_thread_name(c.name), c.system) << c.name;

    std::string comm, full;
    auto thread = spawn_thread("vornu-node-cache-cleaner", [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
        std::getline(in, comm);
        full = current_thread_name();
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->join());
    EXPECT_TRUE(thread->finished());
    EXPECT_EQ(comm, "vornu-node-cach");
    EXPECT_EQ(full, "vornu-node-cache-cleaner");
}

}  // namespace
}  // namespace vornu
