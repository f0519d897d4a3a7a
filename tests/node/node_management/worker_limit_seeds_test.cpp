/*
 * Tests how worker limits are seeded from the environment. parse_worker_limit_seed turns one
 * variable's text into an optional signed 64-bit count. seed_worker_limits_from_env reads one
 * "<type>Workers" variable per WORKER_TYPES entry, and keeps and logs only the values that parse.
 * seed_and_record_worker_limits also writes the result into the vornuConfig environment
 * configuration. The fixture unsets every such variable first, so each test sees only the
 * variables it sets itself.
 */
#include "node/node_management/worker_limit_seeds.h"

#include <gtest/gtest.h>

#include "core/config/env_config.h"
#include "core/json.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using test::EnvGuard;
using test::LogCapture;

// The table pins the accepted form. Surrounding whitespace, Unicode spaces included, is skipped,
// then an optional sign is read, then leading ASCII digits up to the first other character: "4a5"
// gives 4 and "12 workers" gives 12. A value outside the int64 range, a sign not directly followed
// by a digit, or no digit at all gives no seed.
TEST(ParseWorkerLimitSeed, FollowsTheParsingRules) {
    struct Case {
        const char* text;
        std::optional<int64_t> seed;
    };
    const Case cases[] = {
        {"2", 2},
        {" 3 ", 3},
        {"\t3\n", 3},
        {"\xC2\xA0"
         "5\xE3\x80\x80",
         5},  // no-break and ideographic spaces around
        {"-2", -2},
        {"+7", 7},
        {"4a5", 4},
        {"12 workers", 12},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"- 2", std::nullopt},
        {"+-2", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\xEF\xBC\x93", std::nullopt},  // a full-width digit is not an ASCII digit
    };
    // The quoted input is printed with any failure, so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(parse_worker_limit_seed(c.text), c.seed) << '"' << c.text << '"';
}

class SeedsFromEnv : public ::testing::Test {
  protected:
    // Unsetting every "<type>Workers" variable keeps values from the machine running the tests
    // from adding seeds.
    SeedsFromEnv() {
        for (const char* type : WORKER_TYPES)
            env.unset(std::string(type) + "Workers");
    }
    EnvGuard env;
    LogCapture log;
};

TEST_F(SeedsFromEnv, NumbersAreSeededAndLoggedOthersLeftOut) {
    // " 2 " is trimmed to 2 and "-1" stays negative; "many" and the empty string parse to nothing,
    // so they are neither seeded nor logged.
    env.set("transcodecpuWorkers", " 2 ");
    env.set("healthcheckgpuWorkers", "-1");
    env.set("healthcheckcpuWorkers", "many");
    env.set("transcodegpuWorkers", "");
    // The expected seeds and log lines both come in alphabetical order of type, not in the order
    // the variables were set.
    const SeededWorkerLimits seeds = seed_worker_limits_from_env(log.logger());
    EXPECT_EQ(seeds, (SeededWorkerLimits{{"healthcheckgpu", -1}, {"transcodecpu", 2}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Setting healthcheckgpuWorkers to -1",
                                                     "INFO Setting transcodecpuWorkers to 2"}));
    EXPECT_EQ(json_dump_compact(seeded_worker_limits_json(seeds)),
              R"({"healthcheckgpu":-1,"transcodecpu":2})");
}

// With no variable set, the seeds are empty, nothing is logged, and the JSON form is an empty
// object rather than null.
TEST_F(SeedsFromEnv, NothingSetGivesAnEmptyObject) {
    const SeededWorkerLimits seeds = seed_worker_limits_from_env(log.logger());
    EXPECT_TRUE(seeds.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(json_dump_compact(seeded_worker_limits_json(seeds)), "{}");
}

TEST_F(SeedsFromEnv, SeedsAndTheCountLandInTheEnvironmentConfiguration) {
    // Seeding resets nodeRegisteredCount from 5 to 0 and appends seededWorkerLimits after the
    // existing keys, leaving nodeName untouched.
    env.set("vornuConfig", R"({"nodeName":"n","nodeRegisteredCount":5})");
    env.set("transcodegpuWorkers", "+3");
    seed_and_record_worker_limits(log.logger());
    EXPECT_EQ(
        json_dump_compact(env_config_or_empty()),
        R"({"nodeName":"n","nodeRegisteredCount":0,"seededWorkerLimits":{"transcodegpu":3}})");
}

}  // namespace
}  // namespace vornu
