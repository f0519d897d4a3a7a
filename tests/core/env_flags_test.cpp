/*
 * Checks in_container and is_flatpak against one table, setting both inContainer and VORNU_FLATPAK
 * to the same value for each row. inContainer accepts only the exact text "true". VORNU_FLATPAK
 * accepts "true" in any case, or "1".
 */
#include "core/env_flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/env_guard.h"

namespace vornu {
namespace {

// One row per value of the variable; nothing: unset.
TEST(EnvFlags, ContainerNeedsExactlyTrueFlatpakTrueInAnyCaseOrOne) {
    struct Case {
        std::optional<std::string> value;
        bool container;  // the value given to inContainer
        bool flatpak;    // the value given to VORNU_FLATPAK
    };
    // No value is trimmed, and only "1" is accepted as a number, so "01" and values padded with
    // spaces are rejected. A value that is not valid UTF-8 is rejected by both functions.
    const Case cases[] = {
        {std::nullopt, false, false}, {"", false, false},        {"true", true, true},
        {"TRUE", false, true},        {"True", false, true},     {"tRuE", false, true},
        {"1", false, true},           {"01", false, false},      {" true", false, false},
        {"true ", false, false},      {"yes", false, false},     {"0", false, false},
        {"false", false, false},      {"tru\xff", false, false},  // not valid UTF-8
    };
    for (const auto& c : cases) {
        // A new guard for each row restores both variables before the next row runs.
        test::EnvGuard env;
        if (c.value) {
            env.set("inContainer", *c.value);
            env.set("VORNU_FLATPAK", *c.value);
        } else {
            env.unset("inContainer");
            env.unset("VORNU_FLATPAK");
        }
        const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
        EXPECT_EQ(in_container(), c.container) << shown;
        EXPECT_EQ(is_flatpak(), c.flatpak) << shown;
    }
}

}  // namespace
}  // namespace vornu
