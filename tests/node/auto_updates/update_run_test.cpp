/*
 * Drives run_update_attempts, the gated loop of update attempts, against a fake version store and
 * an UpdateRig whose installation, log, clock and pauses each test controls. The UpdatePasses
 * fixture clears the remembered failed release and the process-wide updater tracker before each
 * test, and serves an index that names only the target. Each pass runs on a copy of a rig's
 * context whose exitProcess records exit codes rather than ending the test process. Tests serve
 * releases or manifests that fail at chosen steps, then check the store's download count, exact
 * log lines, the launcher folder's entries, and that the installation and everything outside the
 * update folders keep their digests. The free RunUpdateAttempts tests build their own store and
 * rig to check retry pauses, tracker resets and refused runs.
 */
#include "node/auto_updates/update_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/auto_updates/update_paths.h"
#include "core/auto_updates/updater_tracker.h"
#include "core/sha256.h"
#include "node/auto_updates/release_hold_off.h"
#include "node/utils/server_connection.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_rig.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// The only version the fixture's index names and the one every pass asks for unless a test passes
// another target to pass_on.
constexpr const char* kTarget = "2.82.01";
// Served with each release and placed in manifests as buildDate.
constexpr const char* kBuildDate = "2026_07_01T00_00_00z";
// Per build_entries, this entry's data is stored as is, so these bytes appear verbatim in the
// archive and a test can find them there and flip one.
constexpr const char* kNotes = "readable notes of the build";

// A build that can run, its data stored as it is; without its launcher
// when asked.
std::vector<test::ZipEntry> build_entries(bool withLauncher = true) {
    std::vector<test::ZipEntry> entries;
    // Leaving this entry out gives an archive that downloads and unpacks but has no top-level
    // launcher, which a pass has to reject.
    if (withLauncher) entries.push_back({"Vornu_Node", "#!/bin/sh\n", S_IFREG | 0755});
    entries.push_back({"srcug/vask/Vornu_Node", "the next build", S_IFREG | 0755});
    entries.push_back({"runtime/Vornu_Node_Runtime", "#!/bin/sh\n", S_IFREG | 0755});
    // Only this entry sets the two extra ZipEntry fields; the function's comment ties it to
    // storing the data as is.
    entries.push_back({"assets/notes.txt", kNotes, S_IFREG | 0644, false, true});
    return entries;
}

// The entries of the update's launcher folder.
std::vector<std::string> launcher_folder_names(const test::UpdateRig& rig) {
    std::vector<std::string> names;
    // Lists the folder built from rig.paths rather than from a pass's context, so it sees whatever
    // any pass left there; directory_iterator throws if the folder does not exist.
    for (const auto& entry : fs::directory_iterator(build_update_paths(rig.paths).launcherDir))
        names.push_back(entry.path().filename());
    // Sorted so comparisons do not depend on the order the file system returns entries in.
    std::sort(names.begin(), names.end());
    return names;
}

// The version gate's passes, each with a context of its own.
class UpdatePasses : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the failed release remembered between passes, so one test's failed download
        // cannot hold off the next test's first download.
        forget_failed_release();
        UpdaterTracker idle;
        // The tracker is process-wide, so every test starts from a default one; tests read it back
        // with get_updater_tracker.
        ASSERT_TRUE(reset_updater_tracker(idle, false));
        // Every pass checks against this index, so kTarget is the version the store offers.
        store.serve_index({kTarget});
        options.updateServiceUrl = store.service_url();
    }

    // Writes the archive into the fixture's temporary folder as name.zip and returns its path for
    // serve_release.
    fs::path archive(const std::string& name, const std::vector<test::ZipEntry>& entries) {
        const fs::path path = work.path() / (name + ".zip");
        test::write_zip_archive(path, entries);
        return path;
    }

    // Runs one pass on the fixture's own rig for kTarget.
    Result<std::optional<UpdaterProcessRecord>> pass() { return pass_on(rig); }
    Result<std::optional<UpdaterProcessRecord>> pass_on(const test::UpdateRig& on,
                                                        const std::string& target = kTarget) {
        // A copy, since on is const; every pass starts from the rig's context as the test set it.
        AutoUpdaterContext context = on.context;
        // A hand-over would end the node; here the code is recorded instead, and tests expect
        // exits to stay empty.
        context.exitProcess = [this](int code) { exits.push_back(code); };
        return run_update_attempts(context, target, options);
    }

    size_t downloads() const {
        // Counts only requests for the release archive of kTarget, not for the index or the
        // manifest.
        return store.requests_to(test::FakeVersionStore::release_path(kTarget));
    }

    // Declared before store, because members initialize in declaration order and store is built on
    // server.
    test::FakeServerSession server;
    test::FakeVersionStore store{server};
    test::TempDir work;
    test::UpdateRig rig;
    UpdateRunOptions options;
    // Filled only by the exitProcess hook set in pass_on.
    std::vector<int> exits;  // the node's ends after a hand-over
};

TEST_F(UpdatePasses, FailedPassesFilledTheDataDiskWithArchivesAndUnpackedBuilds) {
    // What runs before this node's left: a node that starts into a version
    // mismatch updates before its start-up clean-up.
    const UpdatePaths paths = build_update_paths(rig.paths);
    // Names shaped like an earlier attempt's archive with its millisecond stamp, its partial
    // download, and a file inside an unpack folder; every pass must clear them.
    const std::string earlier = "Vornu_Node_2.80.00_1700000000000";
    for (const std::string& name : {earlier + ".zip", earlier + ".zip.downloading",
                                    std::string("Vornu_Node_New_Unzipping_1700000000000/x")}) {
        // The unpack folder's name contains a slash-separated child, so its parent has to exist
        // before the file is written.
        fs::create_directories((paths.launcherDir / name).parent_path());
        std::ofstream(paths.launcherDir / name) << "left by an earlier attempt";
    }
    const fs::path good = archive("good", build_entries());
    std::string corrupted = test::read_file(archive("corrupted", build_entries()));
    // Flips bit 0x20 of the fourth byte of the stored notes, for example 'd' to 'D'; the zip stays
    // readable while that entry's CRC check fails.
    corrupted[corrupted.find(kNotes) + 3] ^= 0x20;  // the entry's CRC no longer matches
    // The bytes are written back under a new name so the good archive stays intact for the first
    // pass.
    const fs::path corruptedArchive = work.write_file("corrupted-entry.zip", corrupted);
    const fs::path noLauncher = archive("no-launcher", build_entries(false));
    // Snapshots taken before any pass; each pass must leave both exactly as they are.
    const auto installed = rig.installation_digests();
    const auto outside = rig.paths_outside_update_folders();

    // One served fault per pass, run in this order on the same rig and store, so each pass also
    // has to cope with what the previous one left.
    const std::vector<std::pair<std::string, std::function<void()>>> passes{
        {"bad digest",
         [&] {
             store.serve_release(kTarget, good, kBuildDate);
             store.serve_manifest(kTarget,
                                  {{"buildDate", kBuildDate}, {"sha256", sha256_hex("other")}});
         }},
        {"missing launcher", [&] { store.serve_release(kTarget, noLauncher, kBuildDate); }},
        {"corrupted entry", [&] { store.serve_release(kTarget, corruptedArchive, kBuildDate); }},
    };
    // Tracks the running download count, so each pass must raise it above the previous total.
    size_t expectedDownloads = 0;
    for (const auto& [name, serve] : passes) {
        SCOPED_TRACE(name);
        serve();
        ASSERT_FALSE(pass().ok());
        // Each release was fetched and failed: it was really tried.
        EXPECT_GT(downloads(), expectedDownloads);
        expectedDownloads = downloads();
        // Only toDelete remains: the stale names above and this pass's archive, partial download
        // and unpack folder are all gone.
        EXPECT_EQ(launcher_folder_names(rig), std::vector<std::string>{"toDelete"});
        EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
        EXPECT_EQ(rig.installation_digests(), installed);
        EXPECT_EQ(rig.paths_outside_update_folders(), outside);
    }
}

TEST_F(UpdatePasses, AMismatchingReleaseWasDownloadedAgainAndAgain) {
    // A fixed starting time in milliseconds; the run reads time only through nowMs.
    uint64_t now = 1767225600000;
    rig.context.nowMs = [&] { return now; };
    // Each pause the run takes moves the clock forward by its length, so retry pauses count toward
    // the hold-off windows as real time would.
    rig.on_pause = [&](milliseconds pause) { now += static_cast<uint64_t>(pause.count()); };
    const fs::path good = archive("good", build_entries());
    const std::string announced = sha256_hex("another build");
    store.serve_release(kTarget, good, kBuildDate);
    store.serve_manifest(kTarget, {{"buildDate", kBuildDate}, {"sha256", announced}});

    // The version gate's first ten minutes: a pass every 10 s after the last.
    const uint64_t tenMinutesOn = now + 10 * 60 * 1000;
    std::string lastError;
    // Every pass in the window must fail; lastError keeps the last one's message.
    while (now < tenMinutesOn) {
        auto run = pass();
        ASSERT_FALSE(run.ok());
        lastError = run.error();
        now += 10000;
    }
    // Two downloads in ten minutes, both logged as mismatches below; every later pass in the
    // window ends with the refusal checked next.
    EXPECT_EQ(downloads(), 2u);
    // The mismatch line gives the announced digest, the digest and size of the file actually
    // served, and its URL.
    const std::string mismatch = "ERROR [AutoUpdate] Archive digest mismatch: expected " +
                                 announced + ", got " + sha256_file_hex(good).value() + " (" +
                                 std::to_string(fs::file_size(good)) + " bytes from " +
                                 store.release_url(kTarget) + ")";
    const Lines lines = rig.log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), mismatch), 2) << mismatch;
    // The refusal names the version and the announced digest, so a release with another digest is
    // not held off.
    EXPECT_TRUE(
        lastError.starts_with("Not downloading 2.82.01 (SHA-256 " + announced + ") again for "))
        << lastError;

    // An hour after the failure the release is tried once more.
    now += 60 * 60 * 1000;
    ASSERT_FALSE(pass().ok());
    // After the hour, the next pass downloads twice again, taking the total from 2 to 4.
    EXPECT_EQ(downloads(), 4u);

    // A corrected manifest is a different release: the next pass takes it. The
    // rig has no updater to hand over to, so the pass ends once the build is
    // staged, and the staged build goes with the failed attempt.
    fs::remove(build_update_paths(rig.paths).sourceScriptPath);
    // Serving the release again without a manifest override replaces the mismatching digest.
    store.serve_release(kTarget, good, kBuildDate);
    ASSERT_FALSE(pass().ok());
    // One download with the matching digest, so the mismatch count stays at 4.
    EXPECT_EQ(downloads(), 5u);
    const Lines after = rig.log.lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), mismatch), 4);
    EXPECT_EQ(std::count(after.begin(), after.end(),
                         "ERROR [AutoUpdate] Step \"prepareLauncherScript\" failed after 10 "
                         "attempts"),
              1);
    // The failed attempt removed the staged build it had promoted.
    EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
}

// A failure after promotion left the staged build beside the installation,
// although a failed attempt must leave nothing.
TEST_F(UpdatePasses, AnAttemptThatFailedAfterPromotionLeftItsStagedBuildBehind) {
    // With the source script gone, prepareLauncherScript cannot succeed, so the attempt fails
    // after promotion.
    fs::remove(build_update_paths(rig.paths).sourceScriptPath);
    const auto installed = rig.installation_digests();
    const auto outside = rig.paths_outside_update_folders();
    store.serve_release(kTarget, archive("good", build_entries()), kBuildDate);
    ASSERT_FALSE(pass().ok());
    const Lines lines = rig.log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR [AutoUpdate] Step \"prepareLauncherScript\" failed after 10 "
                         "attempts"),
              1);
    EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
    // The launcher copy of the script runtime stays for the next attempt.
    EXPECT_EQ(launcher_folder_names(rig),
              (std::vector<std::string>{"Vornu_Node_Updater_Runtime", "toDelete"}));
    EXPECT_EQ(rig.installation_digests(), installed);
    EXPECT_EQ(rig.paths_outside_update_folders(), outside);
}

// A node started from a folder named like the staged build deleted its own
// installation at its next update: the attempt's clean-up removed the
// "staged build" first.
TEST_F(UpdatePasses, AnUpdateDeletedTheInstallationItRunsFromWhenItWasNamedLikeTheStagedBuild) {
    // The installation folder is named Vornu_Node_New, the same name the staged build would take
    // beside it.
    test::UpdateRig running({}, "Vornu_Node_New");
    const auto installed = running.installation_digests();
    // The refusal names the running folder twice: as the path the update would replace and as the
    // folder the node runs from.
    const std::string refusal = "ERROR [AutoUpdate] Cannot update: the update would replace " +
                                running.app().string() + ", the folder the node runs from (" +
                                running.app().string() + "); the node keeps running";
    const fs::path good = archive("good", build_entries());
    // A bad release and a good one; both must be refused before any download.
    const std::vector<std::pair<std::string, std::function<void()>>> releases{
        {"bad digest",
         [&] {
             store.serve_release(kTarget, good, kBuildDate);
             store.serve_manifest(kTarget,
                                  {{"buildDate", kBuildDate}, {"sha256", sha256_hex("other")}});
         }},
        {"good", [&] { store.serve_release(kTarget, good, kBuildDate); }},
    };
    size_t refusals = 0;
    for (const auto& [name, serve] : releases) {
        SCOPED_TRACE(name);
        serve();
        auto run = pass_on(running);
        ASSERT_FALSE(run.ok());
        // initializeUpdatePaths refuses at its first attempt, without retries.
        EXPECT_EQ(run.error(), "Step \"initializeUpdatePaths\" failed after 1 attempts");
        EXPECT_EQ(running.installation_digests(), installed);
        // Three attempts per pass, each logging the refusal once, so the total grows by 3 per
        // release.
        refusals += 3;  // one for each attempt
        EXPECT_EQ(running.log.count(refusal), refusals) << refusal;
        EXPECT_TRUE(exits.empty());
    }
    // Zero requests for the archive across both releases: the refusal comes before the download
    // step.
    EXPECT_EQ(downloads(), 0u);
}

// A release that differs only in a build date its manifest does not give
// stages nothing, and the hand-over only started the running build again,
// at every start.
TEST_F(UpdatePasses, AnUpdateWithNoNewBuildRestartedTheRunningBuild) {
    uint64_t now = 1767225600000;
    rig.context.nowMs = [&] { return now; };
    const std::string running = app_version();
    // The index offers the running version itself, so the release is not newer.
    store.serve_index({running});
    store.serve_release(running, archive("good", build_entries()), kBuildDate);
    // A manifest with a digest but no buildDate, which leaves nothing to tell this release's build
    // from the running one.
    store.serve_manifest(running, {{"sha256", sha256_hex("the build")}});
    // A hand-over would read the server's settings, then fail at once
    // without the update script.
    server.set_reply("POST", "/api/v2/cruddb", Json{{"body", Json::object()}});
    // The client points at the fake server, so any hand-over request is served by the reply above.
    auto connection = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(connection.ok());
    rig.context.serverClient = connection.value();
    fs::remove(build_update_paths(rig.paths).sourceScriptPath);

    auto first = pass_on(rig, running);
    ASSERT_FALSE(first.ok());
    // rfind at position 0 returning 0 is a prefix check.
    EXPECT_EQ(first.error().rfind("Not installing " + running + " (SHA-256 ", 0), 0u)
        << first.error();
    now += 10000;
    // Ten seconds later the same release is refused again with the same error.
    auto second = pass_on(rig, running);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), first.error());
    const Lines lines = rig.log.lines();
    // Six lines: two passes of three attempts, each logging the refusal once, with the running
    // build date in the text.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR [AutoUpdate] No new build to install: the release " + running +
                             " is the running version and names no build date to tell its "
                             "build from the running one (" +
                             build_app_context(rig.paths).buildDate + "); the node keeps running"),
              6);
    // No line mentions a subprocess wait or a step, so no step ran and no hand-over started.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Waiting for subprocess"), std::string::npos) << line;
        EXPECT_EQ(line.find("Step"), std::string::npos) << line;
    }
    // The archive of the running version was never requested.
    EXPECT_EQ(store.requests_to(test::FakeVersionStore::release_path(running)), 0u);
    EXPECT_TRUE(exits.empty());
}

// A target the update check refuses before any request.
constexpr const char* kUnsafeTarget = "../../etc";

TEST(RunUpdateAttempts, ThreeFailedAttemptsWaitResetAndReturnTheLastError) {
    test::FakeServerSession server;
    test::FakeVersionStore store{server};
    store.serve_index({"2.82.01"});
    test::UpdateRig rig;
    UpdateRunOptions options;
    options.updateServiceUrl = store.service_url();
    UpdaterTracker idle;
    ASSERT_TRUE(reset_updater_tracker(idle, false));
    std::vector<bool> inProgress;
    // At each pause the check must still be marked in progress; the pause then leaves a value in
    // the tracker that the later reset must clear.
    rig.on_pause = [&](milliseconds) {
        inProgress.push_back(get_updater_tracker().UpdateCheckInProgress);
        // Left by the attempt; the reset after the pause clears it.
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReadyVersion, "2.82.01"));
    };
    auto result = run_update_attempts(rig.context, kUnsafeTarget, options);
    ASSERT_FALSE(result.ok());
    const std::string error = result.error();
    EXPECT_TRUE(error.starts_with("Refusing target version")) << error;
    // Three pauses of 3 s, one after each failed attempt, the last one included.
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>(3, milliseconds(3000)));
    EXPECT_EQ(inProgress, std::vector<bool>(3, true));
    // Both the process-wide tracker and the context's cached copy end up at their defaults.
    EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
    EXPECT_EQ(rig.context.trackerCache, UpdaterTracker{});
    // The exact log: a start line, an announcement and a failure for each of three attempts, the
    // summary carrying the last error, and a finish line.
    EXPECT_EQ(rig.log.lines(),
              (Lines{"INFO [AutoUpdate] Starting update process", "INFO [AutoUpdate] Attempt 1/3",
                     "ERROR [AutoUpdate] Attempt 1/3 failed", "INFO [AutoUpdate] Attempt 2/3",
                     "ERROR [AutoUpdate] Attempt 2/3 failed", "INFO [AutoUpdate] Attempt 3/3",
                     "ERROR [AutoUpdate] Attempt 3/3 failed",
                     "ERROR [AutoUpdate] Update failed after 3 attempts: " + error,
                     "INFO [AutoUpdate] Update process finished"}));
}

// A run refused because a hand-over is under way returned success, and the
// node logged the update as completed.
TEST(RunUpdateAttempts, ARefusedRunReturnedSuccessAndChangesNothing) {
    // lockHeld sets updateLockHeld, restart sets RestartInProgress, and gate is what closedGate
    // returns, where a string is the reason the gate is closed.
    struct Case {
        const char* name;
        bool lockHeld;
        bool restart;
        std::optional<std::string> gate;
        std::string reason;
    };
    const Case cases[] = {
        {"another validation", true, false, std::nullopt, "Another check is in progress"},
        {"closed gate", false, false, "gate closed", "gate closed"},
        {"restart under way", false, true, std::nullopt, "Restart in progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig rig;
        UpdaterTracker before;
        ASSERT_TRUE(reset_updater_tracker(before, false));
        ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, c.restart));
        // Taken after setting RestartInProgress, so the check at the end expects that flag
        // unchanged too.
        before = get_updater_tracker();
        rig.context.updateLockHeld = c.lockHeld;
        UpdateRunOptions options;
        options.closedGate = [&] { return c.gate; };
        auto result = run_update_attempts(rig.context, kUnsafeTarget, options);
        ASSERT_FALSE(result.ok());
        // Each cause gives its own reason, prefixed as below.
        EXPECT_EQ(result.error(), "Cannot do update: " + c.reason);
        // Exactly three lines: the start, the reason, and the refusal; no attempt is announced.
        EXPECT_EQ(rig.log.lines(), (Lines{"INFO [AutoUpdate] Starting update process",
                                          "WARN [AutoUpdate] " + c.reason,
                                          "WARN [AutoUpdate] Cannot do update: " + c.reason}));
        // A refused run leaves the tracker as it found it and takes no pauses.
        EXPECT_EQ(get_updater_tracker(), before);
        EXPECT_TRUE(rig.pauses.empty());
    }
    UpdaterTracker idle;
    // Clears the RestartInProgress set by the last case, so it cannot reach later tests.
    ASSERT_TRUE(reset_updater_tracker(idle, false));
}

}  // namespace
}  // namespace vornu
