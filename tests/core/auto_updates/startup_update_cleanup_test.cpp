/*
 * Exercises run_startup_update_cleanup and the start-up clean-up gate. Each case lays out files
 * under a test::UpdateRig, often sets updater tracker flags, runs the clean-up and then checks
 * three things: which entries survive, that the installation digests are unchanged, and the exact
 * log lines. The clean-up clears the tracker to its empty record. It removes launcher artifacts,
 * staged _New builds, the contents of toDelete and old builds left beside the installation. It
 * never removes the folder the node runs from. The last case holds a StartupCleanupHold on one
 * thread while another thread waits on wait_for_startup_cleanup.
 */
#include "core/auto_updates/startup_update_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/auto_updates/startup_cleanup_gate.h"
#include "core/auto_updates/update_paths.h"
#include "core/auto_updates/updater_tracker.h"
#include "tests/support/update_rig.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Creates the parent folders first, so one call can build a deep path. The default text "x" gives
// a regular file that is not empty, and an existing file is truncated.
void write(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Removal goes by exact, case-sensitive name patterns, not by whether an entry is a file or a
// folder.
TEST(StartupUpdateCleanup, RemovesArtifactsStagedBuildsAndOldVersionsOnly) {
    test::UpdateRig rig;
    const UpdatePaths paths = build_update_paths(rig.paths);
    const fs::path launcher = paths.launcherDir;
    // Archives, their .downloading partials, lowercase update.<n>.txt signal files and
    // _New_Unzipping folders are removed, and so is a folder that merely ends in .zip.
    const std::vector<std::string> removed{
        "Vornu_Node_2.82.01_1767225600000.zip", "Vornu_Node_2.82.01_1767225600000.zip.downloading",
        "update.1767225600000.txt", "Vornu_Node_New_Unzipping_1767225600000", "folder.zip"};
    // Each kept name misses a pattern by one detail: upper-case .ZIP, the .zip.part ending, a bare
    // "update", a capital "Update.", the updater runtime and the script.
    const std::vector<std::string> kept{
        "Vornu_Node.ZIP",           "Vornu_Node.zip.part",        "update",
        "Update.1767225600000.txt", "Vornu_Node_Updater_Runtime", "updateModuleScript.js"};
    for (const std::string& name : removed) {
        // These two are made folders with a nested file, so their removal has to be recursive.
        if (name.find("_New_") != std::string::npos || name == "folder.zip")
            write(launcher / name / "inner" / "file");
        else
            write(launcher / name);
    }
    for (const std::string& name : kept)
        write(launcher / name);
    // Both a whole old build and a stray file in toDelete must go, while toDelete itself stays as
    // an empty folder.
    write(paths.toDeleteDir / "Vornu_Node" / "srcug" / "vask" / "Vornu_Node");
    write(paths.toDeleteDir / "stray");
    // Staged builds go whatever they hold, complete ones too.
    const fs::path staged = rig.paths.executionDir / "Vornu_Node_New";
    write(staged / "Vornu_Node");
    write(rig.paths.executionDir / "Vornu_Node_New.partial" / "srcug" / "file");
    // The digests are taken before the clean-up, so comparing them afterwards proves the running
    // installation was left alone.
    const auto installation = rig.installation_digests();
    // These flags are set only so the test can see them cleared to the empty record.
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateCheckInProgress, true));
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::UpdateReadyVersion, "2.82.01"));

    ASSERT_TRUE(run_startup_update_cleanup(rig.paths, rig.log.logger()));

    EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
    for (const std::string& name : removed)
        EXPECT_FALSE(fs::exists(launcher / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(launcher / name)) << name;
    EXPECT_TRUE(fs::is_directory(paths.toDeleteDir));
    EXPECT_TRUE(fs::is_empty(paths.toDeleteDir));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New.partial"));
    EXPECT_EQ(rig.installation_digests(), installation);

    const Lines lines = rig.log.lines();
    const std::string prefix = "INFO [AutoUpdate] ";
    // Staged folders come first, _New before _New.partial. The artifact and old-version lines
    // follow in no fixed order, so they are counted by prefix.
    EXPECT_EQ(lines[0], prefix + "Cleaning up stale _New folder: " + staged.string());
    EXPECT_EQ(lines[1], prefix + "Cleaning up stale _New folder: " + staged.string() + ".partial");
    size_t artifacts = 0, versions = 0;
    for (const std::string& line : lines) {
        artifacts += line.starts_with(
            prefix + "Cleaning up old update artifact: " + launcher.string() + "/");
        versions += line.starts_with(
            prefix + "Cleaning up old version: " + paths.toDeleteDir.string() + "/");
    }
    EXPECT_EQ(artifacts, removed.size());
    // There are two old versions: the build folder and the stray file in toDelete.
    EXPECT_EQ(versions, 2u);
    // The total is 2 staged + 5 artifacts + 2 versions = 9, so no other line may appear.
    EXPECT_EQ(lines.size(), 2 + removed.size() + 2);
}

// An old build the updater set aside but could not move to toDelete would
// stay beside the installation for good: the next start removes it, by its
// exact name only, and never the folder the node runs from, whatever it is
// called.
TEST(StartupUpdateCleanup, AnOldBuildLeftBesideTheInstallationByAFailedMoveIsRemoved) {
    // Each name differs from the removed Vornu_Node_Old_<digits> in one way: no digits, a letter
    // among the digits, no underscore, lower case, "Older", or another prefix.
    const std::vector<std::string> kept{"Vornu_Node_Old_",     "Vornu_Node_Old_12a",
                                        "Vornu_Node_Old",      "vornu_node_old_1767225600000",
                                        "Vornu_Node_Older_17", "Other_Old_1767225600000"};
    // The rig is rebuilt with application folders named like the default, like an old build and
    // like a staged build. The digest check shows the running folder survives under each name.
    for (const char* appName : {"Vornu_Node", "Vornu_Node_Old_42", "Vornu_Node_New"}) {
        SCOPED_TRACE(appName);
        test::UpdateRig rig({}, appName);
        const fs::path exec = rig.paths.executionDir;
        const fs::path aside = exec / "Vornu_Node_Old_1767225600000";
        write(aside / "srcug" / "vask" / "Vornu_Node");
        for (const std::string& name : kept)
            write(exec / name / "file");
        const auto installation = rig.installation_digests();

        ASSERT_TRUE(run_startup_update_cleanup(rig.paths, rig.log.logger()));

        EXPECT_FALSE(fs::exists(aside));
        for (const std::string& name : kept)
            EXPECT_TRUE(fs::exists(exec / name / "file")) << name;
        EXPECT_EQ(rig.installation_digests(), installation);
        // Only the one aside build is logged; neither the kept names nor the running folder
        // produce a line.
        EXPECT_EQ(rig.log.lines(),
                  (Lines{"INFO [AutoUpdate] Cleaning up old version: " + aside.string()}));
    }
}

// An operator who went back to an old build by hand starts the node from
// toDelete: the start-up clean-up deleted the installation it runs from.
TEST(StartupUpdateCleanup, ANodeStartedFromAnOldBuildInToDeleteDeletedItsOwnInstallation) {
    // Covers two cases: the node runs from a toDelete entry itself, or from a folder nested inside
    // one.
    struct Case {
        const char* name;
        std::string entry;  // the toDelete entry that is or holds the application folder
        std::string app;    // the application folder below toDelete
    };
    // In the second case the entry "by hand" only holds the application, so the WARN names the
    // top-level entry rather than the application path.
    const Case cases[] = {
        {"the old build itself", "Vornu_Node_1767225600000", "Vornu_Node_1767225600000"},
        {"inside a kept folder", "by hand", "by hand/Vornu_Node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateRig rig;
        const UpdatePaths paths = build_update_paths(rig.paths);
        const fs::path app = paths.toDeleteDir / c.app;
        fs::create_directories(app.parent_path());
        // The installation is moved into toDelete and every rig path is pointed at its new place,
        // so the clean-up sees the node running from there.
        fs::rename(rig.app(), app);
        rig.paths.appRootDir = app;
        rig.paths.executionDir = app.parent_path();
        rig.paths.exeDir = app / "srcug" / "vask";
        rig.paths.exePath = rig.paths.exeDir / "Vornu_Node";
        // A sibling old build and a stray file show that the rest of toDelete is still cleared.
        const fs::path other = paths.toDeleteDir / "Vornu_Node_1767225500000";
        write(other / "srcug" / "vask" / "Vornu_Node");
        write(paths.toDeleteDir / "stray");
        const auto installation = rig.installation_digests();

        ASSERT_TRUE(run_startup_update_cleanup(rig.paths, rig.log.logger()));

        EXPECT_EQ(rig.installation_digests(), installation);
        EXPECT_FALSE(fs::exists(other));
        EXPECT_FALSE(fs::exists(paths.toDeleteDir / "stray"));
        const fs::path entry = paths.toDeleteDir / c.entry;
        // The protected entry gets exactly one WARN, which names both the entry and the
        // application folder.
        EXPECT_EQ(rig.log.count("WARN [AutoUpdate] Keeping " + entry.string() +
                                ": the node runs from " + app.string()),
                  1u);
        EXPECT_EQ(rig.log.count("INFO [AutoUpdate] Cleaning up old version: " + other.string()),
                  1u);
    }
}

// With nothing on disk the clean-up logs no line, yet it still clears the tracker.
TEST(StartupUpdateCleanup, AFreshInstallationWritesNothing) {
    test::UpdateRig rig;
    ASSERT_TRUE(set_updater_tracker(UpdaterTrackerKey::RestartInProgress, true));
    ASSERT_TRUE(run_startup_update_cleanup(rig.paths, rig.log.logger()));
    EXPECT_TRUE(rig.log.lines().empty());
    EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
}

// A regular file at the launcher path yields one ERROR carrying the system error text. The
// clean-up still returns true and leaves the file in place.
TEST(StartupUpdateCleanup, AFileInPlaceOfTheLauncherFolderIsOneError) {
    test::UpdateRig rig;
    const UpdatePaths paths = build_update_paths(rig.paths);
    write(paths.launcherDir, "in the way");
    ASSERT_TRUE(run_startup_update_cleanup(rig.paths, rig.log.logger()));
    EXPECT_EQ(
        rig.log.lines(),
        (Lines{"ERROR [AutoUpdate] Failed to clean up old update artifacts: Not a directory"}));
    EXPECT_TRUE(fs::is_regular_file(paths.launcherDir));
}

TEST(StartupUpdateCleanup, AnUpdateStartedMeanwhileWaitsForIt) {
    test::UpdateRig rig;
    std::promise<void> release;
    std::thread cleanup;
    {
        // The promise is shared through a shared_ptr, so the thread's copy of the lambda and this
        // scope both reach it.
        auto held = std::make_shared<std::promise<void>>();
        auto holding = held->get_future();
        cleanup = std::thread([held, gate = release.get_future()]() mutable {
            // The hold lives until the gate opens. held is set only after it exists, so the waiter
            // below never starts early.
            const StartupCleanupHold hold;
            held->set_value();
            gate.wait();
        });
        holding.wait();
    }
    auto waiter = std::async(std::launch::async,
                             [&] { return wait_for_startup_cleanup(rig.log.logger(), 60s); });
    // After 200ms the waiter is still blocked, because the hold is alive.
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // Opening the gate ends the thread and destroys the hold, so the waiter returns true well
    // before its 60s limit.
    release.set_value();
    EXPECT_TRUE(waiter.get());
    cleanup.join();
    // A clean-up that outlasts the limit: one WARN, and the run goes on.
    const StartupCleanupHold stuck;
    // A timeout returns false and logs a single WARN, and the caller carries on.
    EXPECT_FALSE(wait_for_startup_cleanup(rig.log.logger(), 1ms));
    EXPECT_EQ(rig.log.lines(), (Lines{"WARN [AutoUpdate] Startup cleanup still running, going on "
                                      "without it"}));
}

}  // namespace
}  // namespace vornu
