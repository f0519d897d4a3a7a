/*
 * Checks that the tray status report prints only when executedByTray is exactly "true". It then
 * prints one compact JSON line holding just the members whose optional is set, followed by a
 * newline.
 */
#include "core/tray_status.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/env_guard.h"

namespace vornu {
namespace {

// Captures stdout around a single report, so each assertion sees exactly the text that one call
// printed.
std::string captured_status(std::optional<bool> processing, std::optional<bool> connected) {
    testing::internal::CaptureStdout();
    report_tray_status(processing, connected);
    return testing::internal::GetCapturedStdout();
}

TEST(TrayStatus, WritesOnlyWhenStartedByTheTray) {
    test::EnvGuard env;
    // "1", "True", "true " with a trailing space and the empty string all print nothing, so the
    // match is exact and case-sensitive.
    for (const char* value : {"1", "True", "true ", ""}) {
        env.set("executedByTray", value);
        EXPECT_EQ(captured_status(true, true), "") << value;
    }
    env.unset("executedByTray");
    EXPECT_EQ(captured_status(true, true), "");
}

TEST(TrayStatus, OneCompactLineWithTheGivenMembers) {
    test::EnvGuard env;
    env.set("executedByTray", "true");
    EXPECT_EQ(captured_status(false, false),
              "{\"isModuleProcessing\":false,\"isConnectedToServer\":false}\n");
    EXPECT_EQ(captured_status(std::nullopt, true), "{\"isConnectedToServer\":true}\n");
    EXPECT_EQ(captured_status(true, std::nullopt), "{\"isModuleProcessing\":true}\n");
    // With both members absent, an empty object is still printed on its own line.
    EXPECT_EQ(captured_status(std::nullopt, std::nullopt), "{}\n");
}

}  // namespace
}  // namespace vornu
