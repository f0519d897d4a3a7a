/*
 * Tests the deleter over three paths. An existing file is removed with no log line, and a path
 * that never existed also counts as success. A path that cannot be removed is tried twice with one
 * pause between, both failures are logged, and the system error text is returned. The pause is
 * passed in as a callback, so the test records each requested wait instead of sleeping.
 */
#include "core/try_delete_a_sync.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

TEST(TryDeleteASync, RemovesQuietlyOrRetriesOnceThenFails) {
    test::TempDir dir;
    const auto file = dir.write_file("scan.tmp", "x").string();
    struct Case {
        std::string path;
        bool ok;
        std::vector<std::string> lines;
        size_t pauses;
    };
    // Each case gives the expected success, the exact log lines and how many pauses were
    // requested.
    const Case cases[] = {
        {file, true, {}, 0},
        {dir.str() + "/never-there", true, {}, 0},
        // Even root cannot remove this one: both tries fail.
        {"/proc/version",
         false,
         {"ERROR Unable to delete file:Operation not permitted",
          "ERROR Unable to delete file: Operation not permitted"},
         1},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        std::vector<std::chrono::milliseconds> pauses;
        const auto result =
            try_delete_a_sync(c.path, log.logger(), [&](auto p) { pauses.push_back(p); });
        EXPECT_EQ(result.ok(), c.ok) << c.path;
        if (!c.ok) {
            EXPECT_EQ(result.error(), "Operation not permitted");
        }
        EXPECT_EQ(log.lines(), c.lines) << c.path;
        EXPECT_EQ(pauses.size(), c.pauses) << c.path;
        for (auto p : pauses)
            EXPECT_EQ(p, std::chrono::milliseconds(1000));
    }
    // Checked after the loop: the first case really removed the file, not just reported success.
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vornu
