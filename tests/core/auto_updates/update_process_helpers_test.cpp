#include "core/auto_updates/update_process_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(CommandOutputContains, MatchesStdoutWithoutAsciiCase) {
    EXPECT_TRUE(command_output_contains("sh", {"-c", "echo ' vornu.Service - Node'"}, ".SERVICE"));
    EXPECT_FALSE(command_output_contains("sh", {"-c", "echo vornu.scope"}, ".service"));
    // Standard error is never read.
    EXPECT_FALSE(command_output_contains("sh", {"-c", "echo x.service >&2"}, ".service"));
    // Any program that ends in time contains the empty needle.
    EXPECT_TRUE(command_output_contains("true", {}, ""));
    EXPECT_FALSE(command_output_contains("/nonexistent/systemctl", {}, ""));
}

TEST(CommandOutputContains, AProgramRunningPastItsLimitIsKilledAndReaped) {
    test::become_subreaper();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        command_output_contains("sh", {"-c", "echo x.service; exec sleep 60"}, ".service"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, COMMAND_OUTPUT_LIMIT);
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
    // Nothing left to reap: no zombie either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A leftover updater: a renamed copy of sleep found by its name, and a
// script at the launcher script path that ignores SIGTERM, found by its
// first argument. Names are unique to the test, so nothing else of the
// machine is touched.
TEST(KillProcessByName, EndsTheStandInsAndSparesThisProcess) {
    test::TempDir dir;
    test::LogCapture log;
    const std::string name = "Updater_Stand_In_" + std::to_string(::getpid());
    const fs::path program = dir.path() / name;
    fs::copy_file("/bin/sleep", program);
    const fs::path fifo = dir.path() / "never";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // It says when it ignores SIGTERM: until then a SIGTERM ends it.
    const fs::path ignoring = dir.path() / "ignoring";
    const std::string script =
        dir.write_file("launcher/updateModuleScript.js", "trap '' TERM\n: > '" + ignoring.string() +
                                                             "'\nwhile :; do read -t 1 <> '" +
                                                             fifo.string() + "'; done\n");

    auto byName = spawn_child({.program = program,
                               .args = {"60"},
                               .stdout_mode = Stdio::Null,
                               .stderr_mode = Stdio::Null});
    ASSERT_TRUE(byName.ok()) << byName.error();
    auto byScript = spawn_child({.program = "bash",
                                 .args = {script},
                                 .stdout_mode = Stdio::Null,
                                 .stderr_mode = Stdio::Null});
    ASSERT_TRUE(byScript.ok()) << byScript.error();

    // Both are found once they run; this process and its parents never.
    std::vector<pid_t> found;
    EXPECT_TRUE(test::poll_until([&] {
        found = find_processes_by_name(name, script);
        return found.size() == 2 && fs::exists(ignoring);
    }));
    std::sort(found.begin(), found.end());
    std::vector<pid_t> expected{(*byName)->pid(), (*byScript)->pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(is_process_running(name));
    const std::string self = fs::read_symlink("/proc/self/exe").filename();
    for (pid_t pid : find_processes_by_name(self)) {
        EXPECT_NE(pid, ::getpid());
        EXPECT_NE(pid, ::getppid());
    }

    std::vector<milliseconds> pauses;
    kill_process_by_name(
        name, true, log.logger(),
        [&](milliseconds pause) {
            pauses.push_back(pause);
            // The stand-in honouring SIGTERM has time to go.
            (*byName)->wait_for(std::chrono::seconds(30));
        },
        script);
    EXPECT_EQ(pauses, std::vector<milliseconds>{KILL_BY_NAME_PAUSE});
    EXPECT_EQ((*byName)->wait().signal, SIGTERM);
    EXPECT_EQ((*byScript)->wait().signal, SIGKILL);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO [AutoUpdate] Trying killall -9 " + name});
    EXPECT_FALSE(is_process_running(name, script));

    // Nothing to end: the pause, and no further line.
    kill_process_by_name(name, false, log.logger(), [&](milliseconds p) { pauses.push_back(p); });
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace vornu
