/*
 * Tests that log_auto_update prefixes each message with [AutoUpdate] and maps level 0 to INFO, 1
 * to ERROR and 2 to WARN.
 */
#include "core/auto_updates/auto_update_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vornu {
namespace {

TEST(LogAutoUpdate, PrefixesTheMessageAndMapsTheLevelCode) {
    test::LogCapture log;
    log_auto_update(log.logger(), 0, "Starting update process");
    log_auto_update(log.logger(), 1, "Attempt 1/3 failed");
    log_auto_update(log.logger(), 2, "Restart already in progress, cannot spawn update script.");
    // Codes outside 0 to 2, here 7 and -1, also log as WARN, and an empty message still gives a
    // line.
    log_auto_update(log.logger(), 7, "seven");
    log_auto_update(log.logger(), -1, "");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO [AutoUpdate] Starting update process",
                  "ERROR [AutoUpdate] Attempt 1/3 failed",
                  "WARN [AutoUpdate] Restart already in progress, cannot spawn update script.",
                  "WARN [AutoUpdate] seven",
                  "WARN [AutoUpdate] ",
              }));
}

}  // namespace
}  // namespace vornu
