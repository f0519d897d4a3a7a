#include "core/run_external_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/process/exit_process.h"
#include "tests/support/poll_until.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/subreaper.h"

namespace vornu {
namespace {

TEST(RunExternalCommand, OutcomesAndTheirTexts) {
    test::StandInTools tools;
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::string text;  // standard output, or the error
    };
    const std::vector<Case> cases = {
        {"arguments arrive unchanged", R"(printf '%s|' "$@")", true, "a b|'q'|;|"},
        {"exit code with standard error", "printf out; printf 'bad file' >&2; exit 2", false,
         "Command failed with exit code 2: bad file"},
        {"death by signal", "printf dying >&2; kill -9 $$", false,
         "Command failed with exit code -9: dying"},
        {"invalid UTF-8 replaced", R"(printf 'x\377y' >&2; exit 1)", false,
         "Command failed with exit code 1: x\xEF\xBF\xBDy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tools.write_tool("tool", c.body);
        const auto result = run_external_command(program, {"a b", "'q'", ";"});
        ASSERT_EQ(result.ok(), c.ok);
        EXPECT_EQ(result.ok() ? *result : result.error(), c.text);
    }

    const auto missing = run_external_command((tools.dir() / "absent").string(), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunExternalCommand, FloodedStreamsKeepOnlyTheirLastMebibyte) {
    test::become_subreaper();
    test::StandInTools tools;
    const std::string program = tools.write_tool("mkvpropedit",
                                                 "head -c 52428800 /dev/zero | tr '\\0' o\n"
                                                 "head -c 52428800 /dev/zero | tr '\\0' e >&2\n"
                                                 "printf END >&2\n"
                                                 "exit 2");
    const auto result = run_external_command(program, {});
    ASSERT_FALSE(result.ok());
    const std::string prefix = "Command failed with exit code 2: ";
    ASSERT_TRUE(result.error().starts_with(prefix));
    const std::string err = result.error().substr(prefix.size());
    EXPECT_EQ(err.size(), EXTERNAL_COMMAND_OUTPUT_TAIL);
    EXPECT_TRUE(err.ends_with("eeeEND"));
    // Nothing of the run is left behind.
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(30)));
}

// Runs a program that notes it has started, then ends the process while it
// runs, as a restart would.
[[noreturn]] void exit_while_editing(const std::string& program,
                                     const std::filesystem::path& started) {
    std::thread([program] { (void)run_external_command(program, {}); }).detach();
    test::poll_until([&] { return std::filesystem::exists(started); });
    exit_process(0);
}

// A file edited in place must not be cut off half-way: the node ending itself
// leaves the program to finish.
TEST(RunExternalCommand, ANodeThatEndsItselfLeavesTheProgramToFinish) {
    test::become_subreaper();
    test::StandInTools tools;
    const auto started = tools.dir() / "started";
    const auto finished = tools.dir() / "finished";
    const std::string program = tools.write_tool(
        "editor", "touch '" + started.string() + "'; sleep 1; touch '" + finished.string() + "'");
    // The death test's pipe stays open in the program, so this returns once
    // the program has ended, killed or not.
    EXPECT_EXIT(exit_while_editing(program, started), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(finished));
    EXPECT_TRUE(test::wait_until_no_descendants(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vornu
