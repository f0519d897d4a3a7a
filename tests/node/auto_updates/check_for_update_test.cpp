/*
 * Tests check_for_update against a fake server and a fake version store. It takes the required
 * version, or else the newest index entry for this platform and module, and refuses a target that
 * is not a plain version. It then builds the download address and, for releases only, reads the
 * manifest's build date and digest. The result lists 13 steps to download and hand over, one step
 * to hand over a build already staged, or none when the target is the running build. UpdateRig
 * supplies the context, a captured log and a list of requested pauses, so retry waits are checked
 * without sleeping.
 */
#include "node/auto_updates/check_for_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/auto_updates/update_paths.h"
#include "core/config/runtime_paths.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Release 2.81.01's manifest gives this date, and the errors below name it as the running build's.
constexpr const char* kRunningBuildDate = "2026_06_26T06_35_40z";
// The manifests serve this digest, and tests check that it reaches archiveSha256 unchanged.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class CheckForUpdate : public ::testing::Test {
  protected:
    // The index offers 2.81.01 and 2.82.01. 2.82.01 has a different build date, so it is a real
    // update. 2.81.01 carries the running build's date, so installing it would change nothing.
    CheckForUpdate() {
        store.serve_index({"2.81.01", "2.82.01"});
        store.serve_manifest("2.82.01",
                             {{"buildDate", "2026_07_01T00_00_00z"}, {"sha256", kDigest}});
        store.serve_manifest("2.81.01", {{"buildDate", kRunningBuildDate}, {"sha256", kDigest}});
    }

    // With no required version the newest index entry is the target, and includeApply adds the
    // final applyUpdate step.
    Result<std::vector<AutoUpdaterStep>> check(const std::optional<std::string>& required = {},
                                               bool includeApply = true) {
        return check_for_update(rig.context, required, includeApply, store.service_url());
    }

    // The lines after "Resolved target: {}".
    Lines lines_after_target() const {
        const Lines all = rig.log.lines();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].starts_with("INFO [AutoUpdate] Resolved target: "))
                return Lines(all.begin() + static_cast<long>(i) + 1, all.end());
        }
        return all;
    }

    test::FakeServerSession server;
    test::FakeVersionStore store{server};
    test::UpdateRig rig;
};

TEST_F(CheckForUpdate, OutcomeFollowsTheReadyUpdateTheRunningBuildAndTheDebugSwitch) {
    struct Case {
        std::string name;
        std::string target;
        bool ready;
        std::string readyVersion;
        bool staged;  // the ready build is still in its place
        std::optional<std::string> debug;
        size_t steps;  // 13: download and hand over; 1: hand over; 0: nothing
        Lines lines;
    };
    const std::string ready =
        "Update v2.82.01 ready, press 'Relaunch' at top of Web UI to apply update";
    const std::string noBuild = std::string("ERROR [AutoUpdate] No new build to install: the ") +
                                "release 2.81.01 is the running build (" + kRunningBuildDate +
                                "); the node keeps running";
    // One step needs UpdateReady set, a ready version equal to the target and the staged folder
    // still present. A missing folder or another ready version means a fresh download of 13 steps.
    // The running build gives no steps and one error, unless debugAutoUpdate is exactly "true".
    const std::vector<Case> cases{
        {"nothing downloaded, target differs", "2.82.01", false, "", false, {}, 13, {}},
        {"the target is downloaded",
         "2.82.01",
         true,
         "2.82.01",
         true,
         {},
         1,
         {"INFO [AutoUpdate] Update v2.82.01 already downloaded. " + ready}},
        {"the target is downloaded, its staged build is gone",
         "2.82.01",
         true,
         "2.82.01",
         false,
         {},
         13,
         {}},
        {"another version is downloaded",
         "2.82.01",
         true,
         "2.81.05",
         true,
         {},
         13,
         {"INFO [AutoUpdate] Newer update available \"2.82.01\" than downloaded: \"2.81.05\""}},
        {"target is the running build", "2.81.01", false, "", false, {}, 0, {noBuild}},
        {"the running build, downloaded but gone",
         "2.81.01",
         true,
         "2.81.01",
         false,
         {},
         0,
         {noBuild}},
        {"the same with debugAutoUpdate", "2.81.01", false, "", false, "true", 13, {}},
        {"debugAutoUpdate in other letters", "2.81.01", false, "", false, "TRUE", 0, {noBuild}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so log lines, pauses and context fields never carry over between
        // cases.
        test::UpdateRig caseRig;
        test::EnvGuard env;
        if (c.debug) {
            env.set("debugAutoUpdate", *c.debug);
        } else {
            env.unset("debugAutoUpdate");
        }
        // Creating the new-version folder is what makes a ready build count as still staged.
        if (c.staged) std::filesystem::create_directories(new_version_dir_path(caseRig.paths));
        // The global tracker and the context's snapshot are both set, so they agree on the ready
        // state.
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReady, c.ready));
        caseRig.context.trackerCache.UpdateReady = c.ready;
        caseRig.context.trackerCache.UpdateReadyVersion = c.readyVersion;

        auto steps = check_for_update(caseRig.context, c.target, true, store.service_url());
        ASSERT_TRUE(steps.ok()) << steps.error();
        std::vector<std::string> names;
        for (const AutoUpdaterStep& step : steps.value())
            names.push_back(step.name);
        ASSERT_EQ(names.size(), c.steps);
        if (c.steps > 0) {
            EXPECT_EQ(names.back(), "applyUpdate");
        }
        // On the download path, the twelfth step carries the ready message for the target, and
        // UpdateReady is cleared both in the snapshot and globally.
        if (c.steps == 13) {
            EXPECT_EQ(steps->at(11).payload, update_ready_message(c.target));
            EXPECT_FALSE(caseRig.context.trackerCache.UpdateReady);
            EXPECT_FALSE(get_updater_tracker().UpdateReady);
        } else {
            // When no download is planned, the global flag stays as the case set it.
            EXPECT_EQ(get_updater_tracker().UpdateReady, c.ready);
        }
        EXPECT_EQ(caseRig.context.targetVersion, c.target);
        // The target and its address are stored even when nothing is downloaded or handed over.
        EXPECT_EQ(caseRig.context.downloadUrl, store.release_url(c.target));
        const Lines all = caseRig.log.lines();
        // The first line is always "Resolved target", and only the lines after it vary by case.
        Lines after(all.begin() + 1, all.end());  // after "Resolved target"
        EXPECT_EQ(all.front(), "INFO [AutoUpdate] Resolved target: " + c.target);
        EXPECT_EQ(after, c.lines);
    }
    // Without applyUpdate and nothing to download: no step at all, and no error.
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReady, false));
    auto none = check("2.81.01", false);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(lines_after_target(), Lines{});
}

// The server's version differs from the node's only in a build date the
// release's manifest does not give (or gives as the node's own): nothing is
// downloaded, and handing over would only start the running build again,
// after every start.
TEST_F(CheckForUpdate, ARunningBuildWithNothingToFetchWasHandedOverAtEveryStart) {
    struct Case {
        std::string name;
        // A null manifest makes the server answer 404 for the manifest path.
        Json manifest;  // null: unreadable
        std::string reason;
    };
    const std::string noDate =
        "is the running version and names no build date to tell its build from the running one (" +
        std::string(kRunningBuildDate) + ")";
    const std::vector<Case> cases{
        {"unreadable manifest", nullptr, noDate},
        {"no build date", {{"sha256", kDigest}}, noDate},
        {"the running build's date",
         {{"buildDate", kRunningBuildDate}, {"sha256", kDigest}},
         std::string("is the running build (") + kRunningBuildDate + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig caseRig;
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReady, false));
        const std::string path = test::FakeVersionStore::release_path("2.81.01") + ".manifest.json";
        // The same manifest path as serve_manifest uses, so the 404 replaces the fixture's
        // manifest for this version.
        if (c.manifest.is_null()) {
            server.set_reply("GET", path, {{"status", 404}});
        } else {
            store.serve_manifest("2.81.01", c.manifest);
        }
        auto steps = check_for_update(caseRig.context, "2.81.01", true, store.service_url());
        ASSERT_TRUE(steps.ok()) << steps.error();
        EXPECT_TRUE(steps->empty());
        // Counting exactly one such line also shows the error is logged only once per check.
        EXPECT_EQ(caseRig.log.count("ERROR [AutoUpdate] No new build to install: the release "
                                    "2.81.01 " +
                                    c.reason + "; the node keeps running"),
                  1u);
    }
}

TEST_F(CheckForUpdate, LatestIsTheNewestBuildForThisPlatformAndModule) {
    // Versions map to platforms, then modules. 2.81.02 lists only another platform and 2.90.01
    // only another module. So 2.80.01 is the newest usable entry, though its number is the lowest.
    server.set_reply("GET", "/index.json",
                     {{"body",
                       {{"2.80.01", {{"linux_x64", {{"Vornu_Node", "a"}}}}},
                        {"2.81.02", {{"win32_x64", {{"Vornu_Node", "b"}}}}},
                        {"2.90.01", {{"linux_x64", {{"Vornu_Server", "c"}}}}}}}});
    store.serve_manifest("2.80.01", {{"buildDate", "2026_01_01T00_00_00z"}, {"sha256", kDigest}});
    auto steps = check();
    ASSERT_TRUE(steps.ok()) << steps.error();
    EXPECT_EQ(rig.context.targetVersion, "2.80.01");
    EXPECT_EQ(rig.context.downloadUrl, store.release_url("2.80.01"));
    EXPECT_EQ(rig.log.lines().front(), "INFO [AutoUpdate] Resolved target: 2.80.01");
    // The digest comes from the chosen release's manifest.
    EXPECT_EQ(rig.context.archiveSha256, kDigest);
    // A required version wins over the index, which is read all the same.
    auto required = check("2.82.01");
    ASSERT_TRUE(required.ok()) << required.error();
    EXPECT_EQ(rig.context.targetVersion, "2.82.01");
    // Two checks made two index requests, so the index is read even when a required version
    // decides the target.
    EXPECT_EQ(store.requests_to("/index.json"), 2u);
}

TEST_F(CheckForUpdate, FiveFailedIndexAttemptsWaitFourTimesAndLeaveAnEmptyIndex) {
    server.set_reply("GET", "/index.json", {{"status", 500}, {"body", "down"}});
    auto latest = check();
    ASSERT_FALSE(latest.ok());
    EXPECT_EQ(latest.error(), "Failed to get required version");
    Lines expected;
    // Each of the first four failures logs the retry notice and then the HTTP error; the fifth
    // logs only the error, giving nine lines.
    for (int i = 0; i < 4; ++i) {
        expected.push_back("ERROR Failed to get package index, retrying in 5 seconds");
        expected.push_back("ERROR HTTP 500");
    }
    expected.push_back("ERROR HTTP 500");
    EXPECT_EQ(rig.log.lines(), expected);
    // Four waits of 5000 ms come between five attempts, and none follows the last.
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>(4, milliseconds(5000)));
    EXPECT_EQ(store.requests_to("/index.json"), 5u);

    // With a required version the check still gives the steps.
    rig.pauses.clear();
    // With a required version, an index that cannot be read does not stop the check: all 13 steps
    // still come back.
    auto required = check("2.82.01");
    ASSERT_TRUE(required.ok()) << required.error();
    EXPECT_EQ(required->size(), 13u);
    EXPECT_EQ(rig.context.targetVersion, "2.82.01");
}

TEST_F(CheckForUpdate, AConfigWithoutPkgIndexOrAnIndexOfTheWrongShapeIsRetried) {
    struct Case {
        std::string name;
        Json config;
        Json index;
        std::string error;
    };
    // A missing or blank pkgIndex and an index that is an array, not an object, are each retried
    // like a failed fetch.
    const std::vector<Case> cases{
        {"no pkgIndex", {{"url", "x"}}, Json::object(), "Updater config did not include pkgIndex"},
        {"blank pkgIndex",
         {{"pkgIndex", "  "}},
         Json::object(),
         "Updater config did not include pkgIndex"},
        {"index is an array",
         {{"pkgIndex", server.base_url() + "/index.json"}},
         Json::array({"2.82.01"}),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig caseRig;
        store.serve_config(c.config);
        server.set_reply("GET", "/index.json", {{"body", c.index}});
        auto result = check_for_update(caseRig.context, std::nullopt, true, store.service_url());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Failed to get required version");
        const Lines lines = caseRig.log.lines();
        // Nine lines: four retry notices with their errors, then the final error, as in the HTTP
        // 500 test.
        ASSERT_EQ(lines.size(), 9u);
        // The array case's error text is left unpinned; only its line count and pauses are
        // checked.
        if (!c.error.empty()) {
            EXPECT_EQ(lines.back(), "ERROR " + c.error);
        }
        EXPECT_EQ(caseRig.pauses.size(), 4u);
    }
}

TEST_F(CheckForUpdate, ManifestOnlyForReleaseArchivesWithItsWaitsOnFailure) {
    // A development build reads no manifest; its address is under /dev/versions/.
    const std::string dev = "DEV_2.82.01_2026_07_01T00_00_00z";
    // The upper-case prefix still counts as a development version: its version and build date go
    // into the dev path, and the manifest is never requested.
    auto devSteps = check(dev);
    ASSERT_TRUE(devSteps.ok()) << devSteps.error();
    EXPECT_EQ(rig.context.downloadUrl, server.base_url() + test::FakeVersionStore::dev_path(
                                                               "2.82.01", "2026_07_01T00_00_00z"));
    EXPECT_EQ(store.requests_to(test::FakeVersionStore::release_path("2.82.01") + ".manifest.json"),
              0u);
    EXPECT_FALSE(rig.context.archiveSha256);
    EXPECT_EQ(lines_after_target(),
              Lines{"WARN [AutoUpdate] No SHA-256 digest for " + rig.context.downloadUrl +
                    ", the archive will not be verified"});

    // A release whose manifest cannot be read: five attempts, 1 to 4 s apart.
    test::UpdateRig release;
    // 2.83.01 is not in the index, but as a required version it is used, and its manifest answers
    // 404.
    server.set_reply("GET", test::FakeVersionStore::release_path("2.83.01") + ".manifest.json",
                     {{"status", 404}});
    auto steps = check_for_update(release.context, "2.83.01", true, store.service_url());
    ASSERT_TRUE(steps.ok()) << steps.error();
    const std::string manifest = store.release_url("2.83.01") + ".manifest.json";
    Lines expected;
    // Five attempts log four numbered warnings and one final one, and the check then goes on
    // without a digest.
    for (int n = 1; n <= 4; ++n) {
        expected.push_back("WARN [AutoUpdate] Failed to fetch manifest " + manifest + " (attempt " +
                           std::to_string(n) + "/5): HTTP 404");
    }
    expected.push_back("WARN [AutoUpdate] Failed to fetch manifest " + manifest +
                       " after 5 attempts: HTTP 404");
    expected.push_back("WARN [AutoUpdate] No SHA-256 digest for " + store.release_url("2.83.01") +
                       ", the archive will not be verified");
    const Lines all = release.log.lines();
    EXPECT_EQ(Lines(all.begin() + 1, all.end()), expected);
    // The waits grow by 1000 ms per attempt: 1, 2, 3 and 4 seconds.
    EXPECT_EQ(release.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                         milliseconds(3000), milliseconds(4000)}));
}

TEST_F(CheckForUpdate, ManifestBuildDateAndDigest) {
    struct Case {
        std::string name;
        Json manifest;
        std::optional<std::string> digest;
        Lines lines;
    };
    const std::string url = store.release_url("2.81.01");
    const std::string noDate =
        "WARN [AutoUpdate] No manifest build date found in manifest " + url + ".manifest.json";
    const std::string noDigest =
        "WARN [AutoUpdate] No SHA-256 digest for " + url + ", the archive will not be verified";
    // A manifest gives its sha256 as text, so the number 12 becomes "12" and "ABC" is kept as
    // given. A blank date counts as none, which leaves the running version with nothing new to
    // install.
    const std::vector<Case> cases{
        // The running version with another build date is an update.
        {"digest and date",
         {{"buildDate", "2026_07_01T00_00_00z"}, {"sha256", kDigest}},
         kDigest,
         {}},
        // Without a date the running version is the running build: nothing to install.
        {"blank date",
         {{"buildDate", "   "}, {"sha256", "ABC"}},
         "ABC",
         {noDate,
          "ERROR [AutoUpdate] No new build to install: the release 2.81.01 is the "
          "running version and names no build date to tell its build from the running "
          "one (" +
              std::string(kRunningBuildDate) + "); the node keeps running"}},
        {"no digest", {{"buildDate", "2026_07_01T00_00_00z"}}, std::nullopt, {noDigest}},
        {"a number for a digest",
         {{"buildDate", "2026_07_01T00_00_00z"}, {"sha256", 12}},
         "12",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig caseRig;
        // A digest left from an earlier check, to show each check replaces it, with nullopt when
        // the manifest has none.
        caseRig.context.archiveSha256 = "left from an earlier check";
        store.serve_manifest("2.81.01", c.manifest);
        const size_t before =
            store.requests_to(test::FakeVersionStore::release_path("2.81.01") + ".manifest.json");
        auto steps = check_for_update(caseRig.context, "2.81.01", true, store.service_url());
        ASSERT_TRUE(steps.ok()) << steps.error();
        EXPECT_EQ(caseRig.context.archiveSha256, c.digest);
        const Lines all = caseRig.log.lines();
        EXPECT_EQ(Lines(all.begin() + 1, all.end()), c.lines);
        // Read once: a manifest without a usable date is not retried.
        EXPECT_EQ(
            store.requests_to(test::FakeVersionStore::release_path("2.81.01") + ".manifest.json"),
            before + 1);
        // No pauses, since the manifest was read on the first attempt.
        EXPECT_TRUE(caseRig.pauses.empty());
    }
}

TEST_F(CheckForUpdate, TargetsThatAreNoPlainVersionAreRefusedBeforeUse) {
    // Path parts, parent steps, the empty string and a trailing newline are all refused before
    // targetVersion or downloadUrl is set.
    const std::vector<std::string> hostile{"../../etc", "2.82.01/../../x", "a/b", "..",
                                           "",          "2.82.01\n"};
    for (const std::string& target : hostile) {
        SCOPED_TRACE(target);
        test::UpdateRig caseRig;
        auto result = check_for_update(caseRig.context, target, true, store.service_url());
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().starts_with("Refusing target version")) << result.error();
        EXPECT_TRUE(caseRig.context.targetVersion.empty());
        EXPECT_TRUE(caseRig.context.downloadUrl.empty());
    }
    // An index key is checked the same way.
    server.set_reply("GET", "/index.json",
                     {{"body", {{"9.9.9/../../x", {{"linux_x64", {{"Vornu_Node", "a"}}}}}}}});
    auto latest = check();
    ASSERT_FALSE(latest.ok());
    EXPECT_TRUE(latest.error().starts_with("Refusing target version")) << latest.error();
    // Nothing but the configuration and the index was asked for.
    for (const Json& record : server.requests()) {
        const std::string path = record["path"];
        EXPECT_TRUE(path == "/api/v2/updater-config" || path == "/index.json") << path;
    }
}

}  // namespace
}  // namespace vornu
