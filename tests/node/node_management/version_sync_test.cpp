/*
 * Checks compare_versions, which takes the node's version and build, the server's version and
 * build and the required version. It returns the version to aim for, the mismatch messages and
 * whether the two sides differ.
 */
#include "node/node_management/version_sync.h"

#include <gtest/gtest.h>

#include <string>

namespace vornu {
namespace {

// Two distinct build stamps.
const std::string kDate = "2026_06_26T06_35_40z";
const std::string kOtherDate = "2026_07_01T00_00_00z";

TEST(CompareVersions, VersionThenBuildDateAndTheTargetRule) {
    struct Case {
        const char* name;
        VersionSyncInput input;  // node version, node build, server version, server build, required
        VersionSyncResult expected;
    };
    // The server version is trimmed, and a blank server build skips the build check; a version
    // mismatch is reported alone. The target is the trimmed required value when it starts with
    // dev_, capitals allowed, and otherwise the server version, whatever other version is
    // required.
    const Case cases[] = {
        {"equal", {"2.81.01", kDate, "2.81.01", kDate, "latest"}, {"2.81.01", {}, false}},
        {"blanks around the server version",
         {"2.81.01", kDate, " 2.81.01 ", kDate, "latest"},
         {"2.81.01", {}, false}},
        {"empty server build date: no build comparison",
         {"2.81.01", kDate, "2.81.01", " ", "latest"},
         {"2.81.01", {}, false}},
        {"other build date",
         {"2.81.01", kDate, "2.81.01", kOtherDate, "latest"},
         {"2.81.01", {"Node build " + kDate + " does not match Server build " + kOtherDate}, true}},
        {"other version wins over other build",
         {"2.81.01", kDate, "2.82.01 ", kOtherDate, "latest"},
         {"2.82.01", {"Node version 2.81.01 does not match Server version 2.82.01"}, true}},
        {"dev requirement in capitals is the target",
         {"2.81.01", kDate, "2.82.01", "", " DEV_2.82.01_x "},
         {"DEV_2.82.01_x", {"Node version 2.81.01 does not match Server version 2.82.01"}, true}},
        {"other required version selects the server version",
         {"2.81.01", kDate, "2.82.01", "", "2.70.01"},
         {"2.82.01", {"Node version 2.81.01 does not match Server version 2.82.01"}, true}},
        {"dev without underscore is not dev",
         {"2.81.01", "", "2.81.01", "", "devx"},
         {"2.81.01", {}, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace vornu
