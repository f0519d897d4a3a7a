/*
 * Tests delete_files_not_in_any_job, which keeps a strike count for each checked path in a shared
 * table. A check in which the path's job is not staged adds a strike, a staged job resets the
 * count to zero, and the third strike deletes the entry and drops its count. A file's job comes
 * from the marker beside it, or from its own content if it is itself a marker. With
 * from_folder_name set, a folder's job comes from its own name. The tests also cover verbose
 * logging, links, vanished entries, and the strike helpers underneath.
 */
#include "core/cache_clean_utils/delete_files_not_in_any_job.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One cache and one strike table, shared by every check of a test, as the
// cleaner shares them across its passes.
class CacheChecks : public ::testing::Test {
  protected:
    std::string path(const std::string& relative) const {
        return (cache.path() / relative).string();
    }
    std::string file(const std::string& relative, const std::string& content = "data") const {
        return cache.write_file(relative, content).string();
    }
    bool exists(const std::string& p) const {
        return fs::symlink_status(p).type() != fs::file_type::not_found;
    }
    // from_folder_name defaults to false, so only the work-folder test reads jobs from names.
    void check(const std::vector<std::string>& paths, const JobIdSet& job_ids,
               bool from_folder_name = false) {
        delete_files_not_in_any_job(paths, strikes, job_ids, log.logger(), from_folder_name);
    }

    // Lets a test set or unset verboseLogs for the process.
    test::EnvGuard env;
    test::TempDir cache;
    test::LogCapture log;
    // Persists across the check calls of one test, carrying strikes from one pass to the next.
    StrikeCounts strikes;
};

TEST_F(CacheChecks, ThirdCheckWithoutAStagedJobDeletes) {
    // Unset so that the deletions below log nothing and the empty-log check holds.
    env.unset("verboseLogs");
    // Valid markers do not help when nothing is staged.
    const std::string video = file("a.mkv");
    const std::string marker = file("a.mkv.vornu", R"({"jobId":"j1"})");
    const std::string folder = path("w");
    file("w/inner/x.mkv");
    // This sits where the folder's marker would be. It names j1, but it is left in place after the
    // folder goes.
    const std::string folder_marker = file("w.vornu", R"({"jobId":"j1"})");
    const std::vector<std::string> entries = {video, folder};

    check(entries, {});
    check(entries, {});
    // After two checks both entries have two strikes, and every file is still present.
    EXPECT_EQ(strikes, (StrikeCounts{{video, 2}, {folder, 2}}));
    EXPECT_TRUE(exists(video) && exists(marker) && exists(folder));
    check(entries, {});
    EXPECT_FALSE(exists(video));
    // A file's marker is removed together with the file.
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(exists(folder_marker));  // a folder goes alone
    EXPECT_TRUE(strikes.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CacheChecks, AStagedJobResetsTheCount) {
    const std::string video = file("a.mkv");
    file("a.mkv.vornu", R"({"jobId":"j1"})");
    const std::string own_marker = file("b.vornu", R"(["j1"])");
    const std::vector<std::string> entries = {video, own_marker};

    // Trace for video: j2 gives 1, j2 gives 2, j1 resets to 0, j2 gives 1, {} gives 2, and j2
    // gives 3, which deletes it. own_marker's content names j1, so its count moves the same way.
    check(entries, {"j2"});
    check(entries, {"j2"});
    check(entries, {"j1"});
    EXPECT_EQ(strikes, (StrikeCounts{{video, 0}, {own_marker, 0}}));
    check(entries, {"j2"});
    check(entries, {});
    EXPECT_TRUE(exists(video) && exists(own_marker));
    check(entries, {"j2"});
    EXPECT_FALSE(exists(video));
    EXPECT_FALSE(exists(own_marker));
}

TEST_F(CacheChecks, VerboseLogsExactlyTrueNamesEachDeletion) {
    // Only the exact text "true" turns on the per-deletion INFO line. Other casings, "1" and an
    // unset variable are all silent.
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", false}, {"1", false}, {nullptr, false}};
    for (const auto& [value, logs] : cases) {
        if (value) {
            env.set("verboseLogs", value);
        } else {
            env.unset("verboseLogs");
        }
        test::LogCapture case_log;
        // The same path is reused each round. The previous deletion removed its count, so each
        // round again needs all three checks.
        const std::string video = file("v.mkv");
        for (int i = 0; i < 3; ++i)
            delete_files_not_in_any_job({video}, strikes, {}, case_log.logger(), false);
        EXPECT_FALSE(exists(video));
        EXPECT_EQ(
            case_log.lines(),
            logs ? Lines{"INFO Deleting file \"" + video + "\" as it is not in any job"} : Lines{})
            << (value ? value : "unset");
    }
}

TEST_F(CacheChecks, AnEntryGoneBeforeItsThirdCheckIsForgottenQuietly) {
    const std::string video = file("a.mkv");
    check({video}, {});
    check({video}, {});
    // The entry vanishes after two strikes, and a marker appears at its marker path.
    fs::remove(video);
    const std::string stray_marker = file("a.mkv.vornu", R"({"jobId":"j1"})");
    // The third check finds no entry, so it only drops the count and logs nothing.
    check({video}, {});
    EXPECT_TRUE(strikes.empty());
    EXPECT_TRUE(exists(stray_marker));  // nothing was removed for a missing entry
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CacheChecks, WorkFoldersTakeTheirJobFromTheirOwnName) {
    const std::string staged = path("vornu-workDir2-j1");
    file("vornu-workDir2-j1/out.mkv");
    const std::string without_id = path("vornu-workDir2-");
    file("vornu-workDir2-/out.mkv");
    const std::string bare = path("vornu-workDir2");
    file("vornu-workDir2/out.mkv");
    // The id of the enclosing folder's name is not lent to the folder inside it.
    const std::string nested = path("vornu-workDir2-x/vornu-workDir2-j1");
    file("vornu-workDir2-x/vornu-workDir2-j1/out.mkv");
    const std::string lent = path("vornu-workDir2-j1x/vornu-workDir2-other");
    file("vornu-workDir2-j1x/vornu-workDir2-other/out.mkv");
    // An id ending at the mark's dash, or a name with no dash, yields no id, so those folders are
    // deleted. nested takes j1 from its own name. lent's own id "other" is not staged, so the
    // staged "j1x" in the name above it does not save it.
    const std::vector<std::string> folders = {staged, without_id, bare, nested, lent};

    for (int i = 0; i < 3; ++i)
        check(folders, {"j1", "x", "j1x"}, true);
    EXPECT_TRUE(exists(staged + "/out.mkv"));
    EXPECT_TRUE(exists(nested + "/out.mkv"));
    EXPECT_FALSE(exists(without_id));
    EXPECT_FALSE(exists(bare));
    EXPECT_FALSE(exists(lent));
    // Deleted folders lose their counts, leaving only the two kept folders at zero.
    EXPECT_EQ(strikes, (StrikeCounts{{staged, 0}, {nested, 0}}));
}

// Links are removed as links: what they point to stays byte for byte.
TEST_F(CacheChecks, LinksGoAsLinks) {
    test::TempDir library;
    const auto library_file = library.write_file("show/e1.mkv", "library bytes");
    library.write_file("show/e2.mkv", "more library bytes");
    // These links point into another tree, at a file and a folder, both at the top level and
    // inside a work folder.
    fs::create_symlink(library_file, path("file_link"));
    fs::create_directory_symlink(library.path() / "show", path("folder_link"));
    fs::create_directory(path("work"));
    fs::create_symlink(library_file, path("work/inner_link"));
    fs::create_directory_symlink(library.path() / "show", path("work/inner_folder_link"));
    const std::vector<std::string> entries = {path("file_link"), path("folder_link"), path("work")};

    for (int i = 0; i < 3; ++i)
        check(entries, {});
    for (const auto& entry : entries)
        EXPECT_FALSE(exists(entry)) << entry;
    EXPECT_EQ(test::read_file(library_file), "library bytes");
    EXPECT_EQ(test::read_file(library.path() / "show/e2.mkv"), "more library bytes");
}

// Whatever sits where a file's marker should be is removed only as a file.
TEST_F(CacheChecks, AFolderInTheMarkersPlaceIsKept) {
    const std::string video = file("a.mkv");
    // A folder occupies a.mkv.vornu, so every read of that marker fails.
    file("a.mkv.vornu/keep.txt", "kept");
    for (int i = 0; i < 3; ++i)
        check({video}, {});
    EXPECT_FALSE(exists(video));
    // The folder and its content survive the deletion of the file.
    EXPECT_EQ(test::read_file(path("a.mkv.vornu/keep.txt")), "kept");
    EXPECT_EQ(log.lines(), (Lines(4, "ERROR Is a directory")));  // three reads, one removal
}

TEST(StrikeCounts, UpdateAndForget) {
    StrikeCounts strikes;
    // A missing id, an unstaged id and an empty staged set each add a strike, and the third strike
    // returns Delete.
    EXPECT_EQ(update_strike_count(strikes, "/a", std::nullopt, {"j1"}), StrikeVerdict::Keep);
    EXPECT_EQ(update_strike_count(strikes, "/a", "j2", {"j1"}), StrikeVerdict::Keep);
    EXPECT_EQ(update_strike_count(strikes, "/a", "j1", {}), StrikeVerdict::Delete);
    // update_strike_count leaves the count at 3 on Delete; removing the count is left to
    // forget_strike_count.
    EXPECT_EQ(strikes.at("/a"), 3u);
    EXPECT_EQ(update_strike_count(strikes, "/b", "j1", {"j1"}), StrikeVerdict::Keep);
    EXPECT_EQ(strikes.at("/b"), 0u);
    forget_strike_count(strikes, "/a");
    // Forgetting a path that has no count changes nothing.
    forget_strike_count(strikes, "/missing");
    EXPECT_EQ(strikes, (StrikeCounts{{"/b", 0}}));
}

}  // namespace
}  // namespace vornu
