/*
 * Tests how an exception becomes a panic report: panic_message and panic_info_for take text and
 * location from an exception_ptr, falling back to the given entry location. Death tests run a
 * forked child where an exception escapes a raw std::thread, checking the console hook alone and
 * then together with the logging hook. The remaining cases check that spawn_thread reports a
 * failure and lets the process go on, and that report_panic skips the log lines when the logger
 * lock is held by this thread or by another.
 */
#include "core/panic_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/node_error.h"
#include "core/thread_handler.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

// Throws the value and returns it as an exception_ptr; a string literal is thrown as const char*.
std::exception_ptr thrown(auto value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(PanicHook, MessagesAndLocations) {
    struct Case {
        std::exception_ptr payload;
        std::string message;
        bool has_text;
    };
    const Case cases[] = {
        {thrown(std::runtime_error("boom")), "boom", true},
        {thrown("borrowed"), "borrowed", true},
        {thrown(std::string("owned")), "owned", true},
        {thrown(42), "unknown panic", false},
    };
    const auto entry = std::source_location::current();
    for (const auto& c : cases) {
        EXPECT_EQ(panic_message(c.payload), c.message);
        const PanicInfo info = panic_info_for(c.payload, entry);
        const std::string at =
            fmt::format("panicked at {}:{}:{}", entry.file_name(), entry.line(), entry.column());
        // The text is "panicked at file:line:column", followed by ":\n" and the message only when
        // the payload had text; an int has none.
        EXPECT_EQ(info.text(), c.has_text ? at + ":\n" + c.message : at);
    }

    // The node's own error names its throw site, not the entry.
    const auto error = thrown(NodeError("broken"));
    const PanicInfo info = panic_info_for(error, entry);
    EXPECT_EQ(info.file, entry.file_name());
    EXPECT_NE(info.line, entry.line());
    // NodeError records where it was built, so the offset of 4 counts back to its construction;
    // lines added in between break this check.
    EXPECT_EQ(info.line, static_cast<uint32_t>(__LINE__ - 4));
}

// Runs `setup` in a forked child with standard output sent to `stdout_path`,
// then `fail` on a thread outside the node's wrapper, so its exception is
// truly uncaught; the child must end by it.
void expect_uncaught_failure(const std::string& stdout_path, const std::function<void()>& setup,
                             const std::function<void()>& fail) {
    // The child sends standard output to the file through dup2 and must die by SIGABRT; the empty
    // pattern accepts any stderr.
    EXPECT_EXIT(
        {
            const int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            setup();
            std::thread(fail).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(PanicHookDeathTest, BeforeTheLoggerOnlyTheConsoleReport) {
    test::TempDir dir;
    const std::string out = (dir.path() / "stdout").string();
    expect_uncaught_failure(
        out, [] { install_console_panic_hook(); }, [] { throw NodeError("early failure"); });
    // The offset of 2 counts back to the throwing lambda, so the reported line is the throw site,
    // not the hook's caller.
    const std::string expected =
        fmt::format("Uncaught Exception:\npanicked at {}:{}:", __FILE__, __LINE__ - 2);
    const std::string text = test::read_file(out);
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(":\nearly failure\n")) << text;
    // Three newlines: the header, the location line and the message.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(PanicHookDeathTest, AfterBothHooksConsoleFirstThenThreeFatalLines) {
    test::TempDir dir;
    test::LogCapture log;
    const std::string out = (dir.path() / "stdout").string();
    expect_uncaught_failure(
        out,
        [&] {
            install_console_panic_hook();
            install_logging_panic_hook(log.logger());
        },
        [] { throw std::runtime_error("late \"failure\""); });
    const auto lines = log.lines();
    // The failure text spans two physical lines, so only its first gets the FATAL prefix; the
    // fifth line repeats it quoted with escapes.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "INFO Logger started");
    EXPECT_EQ(lines[1], "FATAL Uncaught Exception:");
    EXPECT_TRUE(lines[2].starts_with("FATAL panicked at ")) << lines[2];
    EXPECT_EQ(lines[3], "late \"failure\"");  // second physical line of the failure text
    EXPECT_TRUE(lines[4].starts_with("FATAL \"panicked at ")) << lines[4];
    EXPECT_TRUE(lines[4].ends_with(":\\nlate \\\"failure\\\"\"")) << lines[4];

    // The console report comes before the log's console copies.
    const std::string text = test::read_file(out);
    const auto report = text.find("Uncaught Exception:\npanicked at ");
    const auto first_fatal = text.find("[FATAL]");
    ASSERT_NE(report, std::string::npos) << text;
    ASSERT_NE(first_fatal, std::string::npos) << text;
    // The console report must be written before the log's "[FATAL]" copies reach standard output.
    EXPECT_LT(report, first_fatal);
}

TEST(PanicHook, FailingThreadIsReportedAndTheProcessGoesOn) {
    test::LogCapture log;
    install_console_panic_hook();
    install_logging_panic_hook(log.logger());
    auto thread = spawn_thread("worker", [] { throw NodeError("in thread"); });
    ASSERT_TRUE(thread.ok());
    // spawn_thread catches the failure and join hands back its message, while the hooks still log
    // it exactly once.
    EXPECT_EQ(thread->join(), "in thread");
    EXPECT_EQ(log.count("FATAL Uncaught Exception:"), 1u);
    EXPECT_EQ(log.count("in thread"), 1u);
}

TEST(PanicHook, FailureWhileThisThreadHoldsTheLoggerSkipsTheLogLines) {
    test::LogCapture log;
    install_console_panic_hook();
    install_logging_panic_hook(log.logger());
    // As if write_log itself failed fatally: the hook must not wait for the
    // lock this thread already holds.
    {
        std::lock_guard held(*log.logger().lock);
        // Marks this thread as the lock holder, so report_panic must not wait for the lock it
        // already holds.
        const LogLockHeld marked;
        const auto start = std::chrono::steady_clock::now();
        report_panic(PanicInfo{"file.cpp", 1, 2, "inside the logger"});
        // Returning within 500 ms shows it skipped the lock instead of blocking on it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(log.count("FATAL Uncaught Exception:"), 0u);
    EXPECT_FALSE(this_thread_holds_log_lock());
}

TEST(PanicHook, FailureWhileAnotherThreadHoldsTheLoggerWaitsAMomentThenSkips) {
    test::LogCapture log;
    install_console_panic_hook();
    install_logging_panic_hook(log.logger());
    std::promise<void> locked;
    std::promise<void> release;
    // The promises make sure the lock is taken before the report and held until the timing ends.
    std::thread holder([&] {
        std::lock_guard held(*log.logger().lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    report_panic(PanicInfo{"file.cpp", 1, 2, "while another thread logs"});
    const auto waited = std::chrono::steady_clock::now() - start;
    release.set_value();
    holder.join();
    // report_panic waits at least one second for the lock, then gives up without logging.
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(log.count("FATAL Uncaught Exception:"), 0u);
}

}  // namespace
}  // namespace vornu
