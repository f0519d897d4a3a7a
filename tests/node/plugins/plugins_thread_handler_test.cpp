/*
 * Checks run_in_named_thread. A value returned by the body comes back in the result with nothing
 * logged. A thrown exception becomes an error whose text names the thread as "<first>.<second>"
 * followed by the exception message, and that text is logged once at ERROR.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "node/plugins/thread_handler.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

TEST(RunInNamedThread, ValueThroughTheChannel) {
    test::LogCapture log;
    auto result = run_in_named_thread(
        "./downloadPluginsThread", "downloadPluginsTh", [] { return std::string("done"); },
        log.logger());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, "done");
    EXPECT_TRUE(log.lines().empty());
}

TEST(RunInNamedThread, FailureGivesThePanickedTextNotTheClosedChannel) {
    test::LogCapture log;
    auto result = run_in_named_thread(
        "./downloadPluginsThread", "downloadPluginsTh",
        []() -> int { throw std::runtime_error("no zip"); }, log.logger());
    ASSERT_FALSE(result.ok());
    const std::string text = "Thread ./downloadPluginsThread.downloadPluginsTh panicked: no zip";
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(log.count("ERROR " + text), 1u);
}

}  // namespace
}  // namespace vornu
