/*
 * Tests an environment layer that keeps its own overlay above the process environment. env_set and
 * env_unset change only the overlay; env_raw checks the overlay before the process. env_for_child
 * builds a child's "NAME=value" list from the process, then the overlay, then extra additions.
 * env_update performs a read, change and write as one step for each variable.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vornu {
namespace {

// Matches a whole "NAME=value" entry.
bool has_entry(const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
}

// Checks for a name with any value. The "=" in the prefix keeps, for example, VORNU_ENV_T_HIDDEN2
// from matching VORNU_ENV_T_HIDDEN.
bool has_name(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// Each test case runs in its own process: the variables below are the test's alone.
TEST(Env, OverlayIsReadFirstAndNeverWritesTheProcessEnvironment) {
    ASSERT_EQ(::setenv("VORNU_ENV_T_SHADOWED", "process", 1), 0);
    ASSERT_EQ(::setenv("VORNU_ENV_T_HIDDEN", "process", 1), 0);
    ::unsetenv("VORNU_ENV_T_NEW");

    EXPECT_EQ(env_raw("VORNU_ENV_T_SHADOWED"), "process");
    env_set("VORNU_ENV_T_SHADOWED", "overlay");
    env_set("VORNU_ENV_T_NEW", "overlay");
    // Unsetting in the overlay hides the process value: env_raw gives nullopt while getenv still
    // sees it.
    env_unset("VORNU_ENV_T_HIDDEN");

    EXPECT_EQ(env_raw("VORNU_ENV_T_SHADOWED"), "overlay");
    EXPECT_EQ(env_raw("VORNU_ENV_T_NEW"), "overlay");
    EXPECT_EQ(env_raw("VORNU_ENV_T_HIDDEN"), std::nullopt);
    // glibc's environment is left exactly as it was.
    EXPECT_STREQ(std::getenv("VORNU_ENV_T_SHADOWED"), "process");
    EXPECT_STREQ(std::getenv("VORNU_ENV_T_HIDDEN"), "process");
    EXPECT_EQ(std::getenv("VORNU_ENV_T_NEW"), nullptr);

    // The additions take precedence over overlay values of the same name, and names the overlay
    // hides stay out.
    const auto child = env_for_child({{"VORNU_ENV_T_EXTRA", "x"}, {"VORNU_ENV_T_NEW", "extra"}});
    EXPECT_TRUE(has_entry(child, "VORNU_ENV_T_SHADOWED=overlay"));
    EXPECT_TRUE(has_entry(child, "VORNU_ENV_T_NEW=extra"));  // additions win over the overlay
    EXPECT_TRUE(has_entry(child, "VORNU_ENV_T_EXTRA=x"));
    EXPECT_FALSE(has_name(child, "VORNU_ENV_T_HIDDEN"));
    EXPECT_FALSE(has_entry(child, "VORNU_ENV_T_SHADOWED=process"));
    // Every other variable of the process reaches the child unchanged.
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_TRUE(has_entry(child, std::string("PATH=") + std::getenv("PATH")));

    // Setting a name again after an overlay unset brings a value back.
    env_set("VORNU_ENV_T_HIDDEN", "back");
    EXPECT_EQ(env_raw("VORNU_ENV_T_HIDDEN"), "back");
}

TEST(Env, NonEmptyAndEqualsTests) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> nonempty;
        bool equals_true;
    };
    // env_nonempty gives nullopt for unset, empty and non-UTF-8 values, but keeps a lone space.
    // env_equals is case-sensitive.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {"true", "true", true},
        {"TRUE", "TRUE", false},
        {" ", " ", false},
        {"a\xff", std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.value) {
            env_set("VORNU_ENV_T_FLAG", *c.value);
        } else {
            env_unset("VORNU_ENV_T_FLAG");
        }
        EXPECT_EQ(env_nonempty("VORNU_ENV_T_FLAG"), c.nonempty) << c.value.value_or("unset");
        EXPECT_EQ(env_equals("VORNU_ENV_T_FLAG", "true"), c.equals_true)
            << c.value.value_or("unset");
    }
}

// Read, change and write of one variable is one step: no update is lost.
TEST(Env, UpdatesFromManyThreadsAreNeverLost) {
    // 8 threads times 500 increments must end at exactly 4000. env_for_child runs alongside the
    // updates to read the overlay while it is being written.
    env_set("VORNU_ENV_T_COUNT", "0");
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                env_update("VORNU_ENV_T_COUNT", [](std::optional<std::string> current) {
                    return std::to_string(std::stoi(current.value_or("0")) + 1);
                });
                (void)env_for_child();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(env_raw("VORNU_ENV_T_COUNT"), std::to_string(kThreads * kEach));

    // An updater that returns nullopt removes the variable.
    env_update("VORNU_ENV_T_COUNT", [](std::optional<std::string>) { return std::nullopt; });
    EXPECT_EQ(env_raw("VORNU_ENV_T_COUNT"), std::nullopt);
}

}  // namespace
}  // namespace vornu
