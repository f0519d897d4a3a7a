/*
 * Checks that check_build_date first logs the BUILD_DATE environment value and the context's
 * buildDate as two INFO lines. It then logs one ERROR line per failed check and returns true in
 * every case that logged an error. The table covers a matching value and an unset, empty,
 * different or non-UTF-8 environment value. It also covers a build date that fails the format
 * check and an empty build date, which fails all four checks.
 */
#include "core/check_build_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using Lines = std::vector<std::string>;

TEST(CheckBuildDate, WritesWhatItComparesAndOneErrorPerFailedCheck) {
    // A build date the format check accepts; the dashed form "2026-06-26" used below fails it.
    const std::string date = "2026_06_26T06_35_40z";
    struct Case {
        const char* name;
        std::string buildDate;
        std::optional<std::string> env;
        std::string shown;  // the value as the first line shows it
        bool failed;
        Lines errors;
    };
    // An empty environment value shows as "" but still fails both checks, exactly like an unset
    // one.
    const Case cases[] = {
        {"env equal", date, date, date, false, {}},
        {"env unset",
         date,
         std::nullopt,
         "undefined",
         true,
         {"ERROR !process.env.BUILD_DATE", "ERROR buildDate !== process.env.BUILD_DATE"}},
        {"env empty",
         date,
         "",
         "",
         true,
         {"ERROR !process.env.BUILD_DATE", "ERROR buildDate !== process.env.BUILD_DATE"}},
        {"env other",
         date,
         "2026_07_01T00_00_00z",
         "2026_07_01T00_00_00z",
         true,
         {"ERROR buildDate !== process.env.BUILD_DATE"}},
        {"build date invalid",
         "2026-06-26",
         "2026-06-26",
         "2026-06-26",
         true,
         {"ERROR buildDate is not valid"}},
        {"build date empty",
         "",
         std::nullopt,
         "undefined",
         true,
         {"ERROR !buildDate", "ERROR !process.env.BUILD_DATE",
          "ERROR buildDate !== process.env.BUILD_DATE", "ERROR buildDate is not valid"}},
        {"env not UTF-8 counts as unset",
         date,
         "\xFF",
         "undefined",
         true,
         {"ERROR !process.env.BUILD_DATE", "ERROR buildDate !== process.env.BUILD_DATE"}},
    };
    // Each case builds its own guard, log and context, so no value, line or build date from one
    // case reaches the next.
    for (const auto& c : cases) {
        test::EnvGuard env;
        if (c.env)
            env.set("BUILD_DATE", *c.env);
        else
            env.unset("BUILD_DATE");
        test::LogCapture log;
        AppContext context;
        context.buildDate = c.buildDate;

        EXPECT_EQ(check_build_date(context, log.logger()), c.failed) << c.name;

        // The INFO lines come first in every case, followed by the errors in the table's order.
        Lines expected = {"INFO process.env.BUILD_DATE: \"" + c.shown + "\"",
                          "INFO config.buildDate: \"" + c.buildDate + "\""};
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        EXPECT_EQ(log.lines(), expected) << c.name;
    }
}

}  // namespace
}  // namespace vornu
