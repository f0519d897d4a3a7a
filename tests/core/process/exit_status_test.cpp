#include "core/process/exit_status.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(ExitStatus, TextAndNumber) {
    struct Case {
        int wait_status;
        std::string text;
        int number;
        bool success;
    };
    // waitpid status words: exit code in the high byte, signal in the low bits.
    const Case cases[] = {
        {0, "exit code: 0", 0, true},
        {3 << 8, "exit code: 3", 3, false},
        {255 << 8, "exit code: 255", 255, false},
        {SIGKILL, "signal: 9 (SIGKILL)", -9, false},
        {SIGSEGV, "signal: 11 (SIGSEGV)", -11, false},
        {SIGTERM | 0x80, "signal: 15 (SIGTERM)", -15, false},  // with core dump flag
    };
    for (const auto& c : cases) {
        const auto status = exit_status_from_wait(c.wait_status);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(status.number(), c.number) << c.text;
        EXPECT_EQ(status.success(), c.success) << c.text;
        EXPECT_TRUE(status.known()) << c.text;
    }
}

// A status collected by someone else has neither code nor signal: its number
// is 0, and only known() and success() keep it from passing as exit code 0.
TEST(ExitStatus, LostStatusIsUnknownAndNoSuccess) {
    const ExitStatus lost;
    EXPECT_FALSE(lost.known());
    EXPECT_FALSE(lost.success());
    EXPECT_EQ(lost.number(), 0);
    EXPECT_EQ(lost.text(), "exit status unknown");
}

}  // namespace
}  // namespace vornu
