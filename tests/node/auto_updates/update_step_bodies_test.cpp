/*
 * Exercises single update steps and whole step lists built by check_for_update against a fake
 * version store, checking what each step leaves on disk, in the log and in the process-wide
 * updater tracker. tree_of and mode_of turn folders into comparable maps of modes and digests,
 * with an option to fold a source tree's modes into those the unpacker produces. The InstallRun
 * fixture builds small trees, zips them, serves them and runs the resulting steps through
 * run_update_steps. Tests serve good archives, wrong or missing digests, broken transfers, hostile
 * entries and unrunnable builds, and count the rig's recorded pause lengths to tell downloads from
 * retries.
 */
#include "node/auto_updates/update_step_bodies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "node/auto_updates/check_for_update.h"
#include "node/auto_updates/update_steps.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_version_store.h"
#include "tests/support/subreaper.h"
#include "tests/support/update_rig.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

constexpr const char* kTarget = "2.82.01";
// Served with each release; also part of the development target name in the install tests.
constexpr const char* kBuildDate = "2026_07_01T00_00_00z";

// Relative path -> mode and digest ("dir" for folders), as the unpacker
// leaves them: folders owner-writable and -enterable, files owner-writable,
// nothing above 0755.
std::map<std::string, std::string> tree_of(const fs::path& root, bool asUnpacked) {
    // A std::map keeps keys sorted, so two trees compare equal whatever order the iterator visits
    // them in.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // Keeps permission and special bits and drops the file type bits.
        mode_t mode = st.st_mode & 07777;
        // For example a 0444 file becomes 0644 and a 0555 folder 0755, while a 0640 file stays
        // 0640 and group or other write bits are dropped.
        if (asUnpacked) mode = (mode & 0755) | (S_ISDIR(st.st_mode) ? 0700 : 0200);
        // Folders compare by the word dir; a file whose digest cannot be read compares by its
        // error text, so such a tree still yields a map.
        const auto digest = S_ISDIR(st.st_mode) ? Result<std::string>(std::string("dir"))
                                                : sha256_file_hex(entry.path());
        tree[entry.path().lexically_relative(root).string()] =
            std::to_string(mode) + " " + (digest ? digest.value() : digest.error());
    }
    return tree;
}

mode_t mode_of(const fs::path& path) {
    // stat follows links; on failure the expectation reports the path and the zeroed struct yields
    // mode 0.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(InitializeUpdatePaths, OneRunsNamesShareOneTimeStamp) {
    // The empty target checks that names are still built when no version is given.
    for (const std::string target : {"2.82.01", ""}) {
        SCOPED_TRACE(target);
        test::UpdateRig rig;
        rig.context.targetVersion = target;
        // A step with only its name set is enough for execute_update_step to run it.
        AutoUpdaterStep step;
        step.name = "initializeUpdatePaths";
        ASSERT_TRUE(execute_update_step(rig.context, step, true).ok());
        const fs::path launcher = build_update_paths(rig.paths).launcherDir;
        std::smatch match;
        const std::string archive = rig.context.archivePath.filename();
        // The archive name carries the target and a numeric stamp, captured to check the other
        // names.
        ASSERT_TRUE(
            std::regex_match(archive, match, std::regex("Vornu_Node_" + target + "_(\\d+)\\.zip")))
            << archive;
        const std::string stamp = match[1];
        EXPECT_EQ(rig.context.archivePath.parent_path(), launcher);
        EXPECT_EQ(rig.context.downloadPath, launcher / (archive + ".downloading"));
        // The unpack folder uses the same stamp as the archive, so the names of one run belong
        // together.
        EXPECT_EQ(rig.context.unzipDir, launcher / ("Vornu_Node_New_Unzipping_" + stamp));
        // The staged build gets a fixed name beside the installation, with no stamp.
        EXPECT_EQ(rig.context.newVersionDir, rig.paths.executionDir / "Vornu_Node_New");
        // Nothing is touched on disk.
        EXPECT_FALSE(fs::exists(launcher));
    }
}

class InstallRun : public ::testing::Test {
  protected:
    // A small build: the launcher at its top, the binary, the runtime, a file
    // of data and an empty folder.
    fs::path small_tree(const std::string& name, std::optional<mode_t> launcherMode = 0755) {
        // Each tree has its own folder under the work folder, named after the case, so trees from
        // different cases never mix.
        const fs::path tree = work.path() / "trees" / name;
        fs::create_directories(tree);
        // With no launcher mode the tree has no launcher at all.
        if (launcherMode) {
            std::ofstream(tree / "Vornu_Node")
                << "#!/bin/sh\nexec \"$(dirname \"$0\")/srcug/vask/Vornu_Node\" \"$@\"\n";
            fs::permissions(tree / "Vornu_Node", fs::perms(*launcherMode));
        }
        fs::create_directories(tree / "srcug" / "vask");
        fs::create_directories(tree / "runtime");
        // An empty folder, so the comparison also covers folders with no files.
        fs::create_directories(tree / "assets" / "empty");
        std::ofstream(tree / "srcug" / "vask" / "Vornu_Node") << "the next build";
        fs::permissions(tree / "srcug" / "vask" / "Vornu_Node", fs::perms(0755));
        std::ofstream(tree / "runtime" / "Vornu_Node_Runtime") << "#!/bin/sh\nexec node \"$@\"\n";
        fs::permissions(tree / "runtime" / "Vornu_Node_Runtime", fs::perms(0755));
        std::ofstream(tree / "assets" / "notes.txt") << "readable notes of the build";
        return tree;
    }

    fs::path zip(const fs::path& tree) {
        // zip writes into the archives folder and names the archive after the tree's folder.
        fs::create_directories(work.path() / "archives");
        const fs::path archive = work.path() / "archives" / (tree.filename().string() + ".zip");
        test::zip_folder(tree, archive, true);
        return archive;
    }

    Status install(test::UpdateRig& rig, const std::string& target = kTarget) {
        // Builds the step list for the target from the fake store, then runs all of it; an error
        // from the check is returned as it is.
        auto steps = check_for_update(rig.context, target, false, store.service_url());
        if (!steps) return make_error(steps.error());
        return run_update_steps(steps.value(), rig.context, true);
    }

    static size_t count(const std::vector<milliseconds>& pauses, milliseconds pause) {
        // Counts pauses of one length, which tells downloads from retry delays.
        return static_cast<size_t>(std::count(pauses.begin(), pauses.end(), pause));
    }

    test::TempDir work;
    test::FakeServerSession server;
    // Declared after server, because members initialize in declaration order and store is built on
    // server.
    test::FakeVersionStore store{server};
};

TEST_F(InstallRun, TheRealBuildIsStagedBesideTheInstallationWithItsLauncher) {
    test::UpdateRig rig;
    // A snapshot of the staged tree, so tests that write into it meanwhile
    // cannot make the archive and the expected tree differ.
    const fs::path build = work.path() / "trees" / "Vornu_Node";
    fs::create_directories(build.parent_path());
    // VORNU_APP_DIR is copied first, so the archive and the expected tree come from one snapshot.
    fs::copy(VORNU_APP_DIR, build, fs::copy_options::recursive);
    fs::create_directories(work.path() / "archives");
    const fs::path archive = work.path() / "archives" / "Vornu_Node.zip";
    test::zip_folder(build, archive, true);
    store.serve_release(kTarget, archive, kBuildDate);
    const auto installed = rig.installation_digests();

    const Status result = install(rig);
    ASSERT_TRUE(result.ok()) << result.error();

    // The log, in this order.
    const UpdatePaths paths = build_update_paths(rig.paths);
    const std::string url = store.release_url(kTarget);
    const Lines lines = rig.log.lines();
    // Finds a line's index in the log, reporting any line that is missing.
    const auto at = [&](const std::string& line) {
        const auto it = std::find(lines.begin(), lines.end(), line);
        EXPECT_NE(it, lines.end()) << line;
        return it - lines.begin();
    };
    const auto downloading =
        at("INFO [AutoUpdate] Downloading " + url + " to " + rig.context.downloadPath.string());
    const auto downloaded = at("INFO [AutoUpdate] Downloaded " + url + " to \"" +
                               rig.context.downloadPath.string() + "\"");
    const auto unzipping = at("INFO [AutoUpdate] Unzipping new version");
    const auto unzippingTo = at("INFO [AutoUpdate] Unzipping " + rig.context.archivePath.string() +
                                " to " + rig.context.unzipDir.string());
    EXPECT_LT(downloading, downloaded);
    // Unzipping starts on the line right after the download ends, and the path line follows at
    // once.
    EXPECT_EQ(unzipping, downloaded + 1);
    EXPECT_EQ(unzippingTo, unzipping + 1);
    int last = 0;
    // Every line between the start and end of the download is a progress line, each at least 10
    // points above the last.
    for (auto i = downloading + 1; i < downloaded; ++i) {
        const std::regex progress("INFO \\[AutoUpdate\\] Download progress: (\\d+)%");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, progress)) << lines[i];
        EXPECT_GE(std::stoi(match[1]), last + 10);
        last = std::stoi(match[1]);
    }
    // With steps of at least 10 points there can be at most ten progress lines, and the last one
    // must read 100.
    EXPECT_LE(downloaded - downloading - 1, 10);
    EXPECT_EQ(last, 100);

    // The launcher folder keeps the archive and the launcher copies, nothing half-done.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.launcherDir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Exactly four entries: the archive, the launcher's runtime copy, toDelete and the update
    // script.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("Vornu_Node_2\\.82\\.01_\\d+\\.zip")))
        << names[0];
    EXPECT_EQ(names[1], "Vornu_Node_Updater_Runtime");
    EXPECT_EQ(names[2], "toDelete");
    EXPECT_EQ(names[3], "updateModuleScript.js");
    EXPECT_EQ(paths.launcherDir / names[0], rig.context.archivePath);

    // The staged build is the archive's tree, modes included.
    EXPECT_EQ(tree_of(rig.paths.executionDir / "Vornu_Node_New", false), tree_of(build, true));
    // The launcher copies of the runtime and the script match their sources byte for byte.
    EXPECT_EQ(sha256_file_hex(paths.launcherExePath).value(),
              sha256_file_hex(paths.sourceRuntimeExePath).value());
    EXPECT_EQ(sha256_file_hex(paths.launcherScriptPath).value(),
              sha256_file_hex(paths.sourceScriptPath).value());
    // The runtime copy must stay executable at 0755.
    EXPECT_EQ(mode_of(paths.launcherExePath), 0755u);

    // A finished install marks the target as both required and ready, and the context's cache
    // holds the same tracker.
    const UpdaterTracker tracker = get_updater_tracker();
    EXPECT_EQ(tracker.RequiredVersion, kTarget);
    EXPECT_EQ(tracker.UpdateReadyVersion, kTarget);
    EXPECT_TRUE(tracker.UpdateReady);
    EXPECT_EQ(rig.context.trackerCache, tracker);
    EXPECT_EQ(rig.installation_digests(), installed);
}

TEST_F(InstallRun, AWrongDigestWasDownloadedTenTimesWithoutSayingWhy) {
    test::UpdateRig rig;
    const fs::path archive = zip(small_tree("build"));
    store.serve_release(kTarget, archive, kBuildDate);
    // A manifest announcing a digest that no served archive has.
    store.serve_manifest(kTarget, {{"buildDate", kBuildDate}, {"sha256", sha256_hex("other")}});
    const Status result = install(rig);
    ASSERT_FALSE(result.ok());
    // One more try for a transfer damaged once, then the release is at fault.
    EXPECT_EQ(result.error(), "Step \"downloadUpdateArchive\" failed after 2 attempts");
    // Two requests for the archive, one per attempt, each logged below with both digests.
    EXPECT_EQ(store.requests_to(test::FakeVersionStore::release_path(kTarget)), 2u);
    const std::string mismatch = "ERROR [AutoUpdate] Archive digest mismatch: expected " +
                                 sha256_hex("other") + ", got " + sha256_file_hex(archive).value() +
                                 " (" + std::to_string(fs::file_size(archive)) + " bytes from " +
                                 store.release_url(kTarget) + ")";
    const Lines lines = rig.log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), mismatch), 2) << mismatch;
    // Neither the partial download nor the archive remains, and nothing was staged.
    EXPECT_FALSE(fs::exists(rig.context.downloadPath));
    EXPECT_FALSE(fs::exists(rig.context.archivePath));
    EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
}

TEST_F(InstallRun, WithTheRightDigestOrWithoutOneTheInstallCompletes) {
    const fs::path archive = zip(small_tree("build"));
    // For example dev_2.82.01_2026_07_01T00_00_00z.
    const std::string devTarget = std::string("dev_") + kTarget + "_" + kBuildDate;
    struct Case {
        std::string name;
        std::string target;
        std::function<void()> serve;
        bool warned;
    };
    // The default manifest carries the right digest; the second case drops it, and the development
    // build is served another way; each of the last two logs one warning.
    const std::vector<Case> cases{
        {"right digest", kTarget, [&] { store.serve_release(kTarget, archive, kBuildDate); },
         false},
        {"no digest", kTarget,
         [&] {
             store.serve_release(kTarget, archive, kBuildDate);
             store.serve_manifest(kTarget, {{"buildDate", kBuildDate}});
         },
         true},
        {"development build", devTarget, [&] { store.serve_dev(kTarget, kBuildDate, archive); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no build ready.
        UpdaterTracker fresh;
        // Resets the tracker so the UpdateReadyVersion check reflects only this case.
        ASSERT_TRUE(reset_updater_tracker(fresh, false).ok());
        test::UpdateRig rig;
        c.serve();
        const Status result = install(rig, c.target);
        ASSERT_TRUE(result.ok()) << result.error();
        size_t warnings = 0;
        for (const std::string& line : rig.log.lines())
            warnings += line.starts_with("WARN [AutoUpdate] No SHA-256 digest for ") ? 1 : 0;
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
        EXPECT_EQ(tree_of(rig.paths.executionDir / "Vornu_Node_New", false),
                  tree_of(work.path() / "trees" / "build", true));
        // The ready version is the target as asked for, the development form included.
        EXPECT_EQ(get_updater_tracker().UpdateReadyVersion, c.target);
    }
}

TEST_F(InstallRun, FaultsFailTheRunAndLeaveTheInstallationUntouched) {
    // Makes the test process collect orphaned descendants, so live_descendants at the end can see
    // any process a failed step left behind.
    test::become_subreaper();
    const std::string archivePath = test::FakeVersionStore::release_path(kTarget);
    const Json noDigest = {{"buildDate", kBuildDate}};
    // Carries the process id so concurrent test runs do not share the path; the entry must not
    // appear there.
    const std::string absolute = "/tmp/vornu-update-escape-" + std::to_string(::getpid());

    // Archives that download well and unpack badly.
    const fs::path notZip = work.write_file("archives/not-a-zip.zip", "plain text, not a zip");
    const fs::path corrupted = zip(small_tree("corrupted"));
    {
        std::string bytes = test::read_file(corrupted);
        // The tree's notes are found verbatim in the archive, so one of their bits can be flipped
        // as in the run tests.
        const size_t at = bytes.find("readable notes of the build");
        ASSERT_NE(at, std::string::npos);
        bytes[at + 3] ^= 0x20;
        // Truncates and rewrites the archive with the flipped byte.
        std::ofstream(corrupted, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Each hostile archive holds a launcher plus one bad entry.
    const auto hostile = [&](const std::string& name, const test::ZipEntry& entry) {
        const fs::path archive = work.path() / "archives" / (name + ".zip");
        test::write_zip_archive(archive, {{"Vornu_Node", "#!/bin/sh\n", S_IFREG | 0755}, entry});
        return archive;
    };
    // ../x would land beside the unpack folder, which is launcherDir/x, the path checked at the
    // end.
    const fs::path dotDot = hostile("dot-dot", {"../x", "escaped"});
    const fs::path absoluteName = hostile("absolute", {absolute, "escaped"});
    // A symbolic link entry named x pointing two folders up.
    const fs::path link = hostile("link", {"x", "../../x", S_IFLNK | 0777});

    struct Fault {
        std::string name;
        std::function<void()> serve;
        std::string failedStep;
        // Counts the 1 s DOWNLOAD_START_PAUSE pauses, one for each download started.
        size_t downloads;    // pauses of 1 s before a download
        size_t shortPauses;  // 500 ms: the step's retry delay and the checks' pauses
    };
    const auto release = [&](const fs::path& archive) {
        // The archive is captured by value, so each case serves its own file.
        return [&, archive] { store.serve_release(kTarget, archive, kBuildDate); };
    };
    const auto reply = [&](const Json& answer, const Json& manifest) {
        // Replaces the store's reply for the archive path with a raw answer, and sets the manifest
        // so no digest is checked.
        return [&, answer, manifest] {
            server.set_reply("GET", archivePath, answer);
            store.serve_manifest(kTarget, manifest);
        };
    };
    // Download faults start ten downloads with nine retry delays between ten attempts; unpack
    // faults download once and retry unpacking nine times, and the empty body also counts 90
    // pauses from the checks.
    const std::vector<Fault> faults{
        {"404", reply({{"status", 404}}, noDigest), "downloadUpdateArchive", 10, 9},
        {"empty body", reply({{"body", ""}}, noDigest), "downloadUpdateArchive", 10, 99},
        {"short body",
         reply({{"action", "short-body"}, {"body", "0123456789"}, {"contentLength", 20}}, noDigest),
         "downloadUpdateArchive", 10, 9},
        {"stalled body",
         reply({{"action", "chunks"},
                {"chunks", {{{"data", std::string(100, 'z')}}}},
                {"hangAfterChunks", true}},
               noDigest),
         "downloadUpdateArchive", 10, 9},
        {"not a zip", release(notZip), "unpackArchive", 1, 9},
        {"corrupted entry", release(corrupted), "unpackArchive", 1, 9},
        {"entry with ..", release(dotDot), "unpackArchive", 1, 9},
        {"absolute entry", release(absoluteName), "unpackArchive", 1, 9},
        {"link entry", release(link), "unpackArchive", 1, 9},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        test::UpdateRig rig;
        if (fault.name == "stalled body") {
            // Sized for the test: a body that stops for a second is given up.
            rig.context.downloadLimits.low_speed_bytes_per_s = 1000;
            rig.context.downloadLimits.low_speed_time = std::chrono::seconds(1);
        }
        // A partial download is always gone before the next one starts.
        std::vector<bool> partialAtDownload;
        size_t partialAfterFailure = 0;
        // At every pause, records whether a partial download is on disk.
        rig.on_pause = [&](milliseconds pause) {
            const bool partial = fs::exists(rig.context.downloadPath);
            if (pause == DOWNLOAD_START_PAUSE) partialAtDownload.push_back(partial);
            // Counts retry delays that still find the partial file.
            if (pause == UPDATE_STEP_RETRY_DELAY && partial) ++partialAfterFailure;
        };
        fault.serve();
        const auto installed = rig.installation_digests();
        const auto outside = rig.paths_outside_update_folders();

        const Status result = install(rig);
        ASSERT_FALSE(result.ok());
        // All these faults retry; each fails at the tenth attempt of its step.
        EXPECT_EQ(result.error(), "Step \"" + fault.failedStep + "\" failed after 10 attempts");
        EXPECT_EQ(count(rig.pauses, DOWNLOAD_START_PAUSE), fault.downloads);
        EXPECT_EQ(count(rig.pauses, UPDATE_STEP_RETRY_DELAY), fault.shortPauses);
        // No download ever starts while a partial file from the previous one is present.
        EXPECT_EQ(partialAtDownload, std::vector<bool>(fault.downloads, false));
        if (fault.name == "short body") {
            // The short body leaves its partial file at each of the nine retry delays, and it is
            // gone by the next download.
            EXPECT_EQ(partialAfterFailure, 9u);
        }

        EXPECT_EQ(rig.installation_digests(), installed);
        EXPECT_EQ(rig.paths_outside_update_folders(), outside);
        // Neither the dot-dot entry nor the absolute entry escaped the unpack folder.
        EXPECT_FALSE(fs::exists(build_update_paths(rig.paths).launcherDir / "x"));
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
        EXPECT_FALSE(get_updater_tracker().UpdateReady);
        // No process started by the run outlives it.
        EXPECT_TRUE(test::live_descendants().empty());
    }
}

// The updater would swap such a build in and the node would never come back.
TEST_F(InstallRun, ABuildThatCannotRunWasPromoted) {
    struct Case {
        std::string name;
        std::optional<mode_t> launcherMode;
        std::function<void(const fs::path&)> spoil;
        // The label and the path relative to the tree, split at the colon.
        std::string missing;  // what the error names, and where
    };
    const auto remove = [](const char* part) {
        return [part](const fs::path& tree) { fs::remove(tree / part); };
    };
    const auto unexecutable = [](const char* part) {
        return [part](const fs::path& tree) { fs::permissions(tree / part, fs::perms(0644)); };
    };
    const std::vector<Case> cases{
        {"no launcher", std::nullopt, [](const fs::path&) {}, "launcher: Vornu_Node"},
        {"launcher not executable", 0644, [](const fs::path&) {}, "launcher: Vornu_Node"},
        {"no node binary", 0755, remove("srcug/vask/Vornu_Node"),
         "node binary: srcug/vask/Vornu_Node"},
        {"node binary not executable", 0755, unexecutable("srcug/vask/Vornu_Node"),
         "node binary: srcug/vask/Vornu_Node"},
        {"no runtime", 0755, remove("runtime/Vornu_Node_Runtime"),
         "script runtime: runtime/Vornu_Node_Runtime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = small_tree(c.name, c.launcherMode);
        c.spoil(tree);
        store.serve_release(kTarget, zip(tree), kBuildDate);
        test::UpdateRig rig;
        const auto installed = rig.installation_digests();

        const Status result = install(rig);
        ASSERT_FALSE(result.ok());
        // Unpacking it again cannot mend it: the step ends at its first attempt.
        EXPECT_EQ(result.error(), "Step \"promoteNewBuild\" failed after 1 attempts");
        EXPECT_EQ(count(rig.pauses, UPDATE_STEP_RETRY_DELAY), 0u);
        // For example node binary: srcug/vask/Vornu_Node gives the label node binary and the path
        // unzipDir/srcug/vask/Vornu_Node.
        const size_t colon = c.missing.find(": ");
        const std::string why =
            "ERROR [AutoUpdate] Keeping the running build: The new build has "
            "no executable " +
            c.missing.substr(0, colon) + ": " +
            (rig.context.unzipDir / c.missing.substr(colon + 2)).string();
        const Lines lines = rig.log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), why), lines.end()) << why;
        EXPECT_EQ(rig.installation_digests(), installed);
        EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New"));
        EXPECT_FALSE(get_updater_tracker().UpdateReady);
    }
}

TEST_F(InstallRun, PromotionAcrossFileSystemsCopiesTheWholeBuild) {
    // The rig's data, and with it the unpack folder, lives under /dev/shm.
    test::UpdateRig rig("/dev/shm");
    struct stat data {
    }, app{};
    ASSERT_EQ(::stat(rig.dataRoot.c_str(), &data), 0);
    ASSERT_EQ(::stat(rig.paths.executionDir.c_str(), &app), 0);
    // Skips when both paths share a device, since the promotion would then be a plain rename.
    if (data.st_dev == app.st_dev) {
        GTEST_SKIP() << "/dev/shm and " << rig.paths.executionDir
                     << " lie on one file system: the promotion would be a plain rename";
    }
    const fs::path tree = small_tree("build");
    // 0640 is unchanged by tree_of's folding, so the copy must keep the mode exactly.
    fs::permissions(tree / "assets" / "notes.txt", fs::perms(0640));
    store.serve_release(kTarget, zip(tree), kBuildDate);

    const Status result = install(rig);
    ASSERT_TRUE(result.ok()) << result.error();
    const fs::path staged = rig.paths.executionDir / "Vornu_Node_New";
    EXPECT_EQ(tree_of(staged, false), tree_of(tree, true));
    EXPECT_EQ(mode_of(staged / "assets" / "notes.txt"), 0640u);
    // The copy leaves neither the unpack folder nor Vornu_Node_New.partial behind.
    EXPECT_FALSE(fs::exists(rig.context.unzipDir));
    EXPECT_FALSE(fs::exists(rig.paths.executionDir / "Vornu_Node_New.partial"));
}

}  // namespace
}  // namespace vornu
