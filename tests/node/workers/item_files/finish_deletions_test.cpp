/*
 * Checks the decisions made at the end of a job about which files may be deleted and which folders
 * may be removed, against a small real tree on disk. Each refusal function gets a path and a guard
 * describing the job's files and folders. It returns no value when the path may go, and a reason
 * text otherwise. The fixture reaches the library file through a hard link and a symbolic link
 * inside the work folder, so the tests show that a protected file is recognised by what it is, not
 * by how its path is spelled. The work-folder removal tests check that only folders named as work
 * folders are removed and that links inside or at them are never followed into their targets.
 */
#include "node/workers/item_files/finish_deletions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// A library file, its cache folder, a job work folder and a file outside all
// of them; links and hard links that reach the library file another way.
class FinishDeletions : public ::testing::Test {
  protected:
    // The work folder is never created directly: writing cycle1 inside it creates it. The hard
    // link and the symlink both lead from the work folder back to the library file.
    FinishDeletions() {
        library = dir.write_file("lib/movie.mkv", "library").string();
        work = dir.str() + "/cache/vornu-workDir2-job1";
        cycle1 =
            dir.write_file("cache/vornu-workDir2-job1/movie-VornuCacheFile-a.mkv", "c1").string();
        in_library_cache = dir.write_file("libcache/movie-VornuCacheFile-b.mkv", "c").string();
        outside = dir.write_file("elsewhere/other.mkv", "other").string();
        fs::create_hard_link(library, dir.str() + "/cache/vornu-workDir2-job1/hard.mkv");
        fs::create_symlink(library, dir.str() + "/cache/vornu-workDir2-job1/link.mkv");
    }
    // Joins a relative path onto the temporary root with a plain "/", so spellings such as "//" or
    // "/./" reach the functions unchanged.
    std::string at(const std::string& relative) const { return dir.str() + "/" + relative; }

    test::TempDir dir;
    std::string library;
    std::string work;
    std::string cycle1;
    std::string in_library_cache;
    std::string outside;
};

TEST_F(FinishDeletions, AFailedRunsOutputGoesOnlyWhenTheRunProducedIt) {
    const std::string fresh = dir.write_file("cache/vornu-workDir2-job1/out.mkv", "new").string();
    // Without preexistingOutput, only the library file, the input and the kind of file can stop a
    // deletion.
    const OutputDeletionGuard guard{.inputPath = cycle1, .libraryPath = library};
    // Records the identity of `outside` as a file that already stood at the output path, so that
    // exact file is refused although it is neither the library file nor the input.
    const OutputDeletionGuard preexisting{
        .inputPath = cycle1, .libraryPath = library, .preexistingOutput = file_identity(outside)};
    struct Case {
        const char* name;
        std::string output;
        OutputDeletionGuard guard;
        bool deletable;
    };
    // Only the fresh regular file is deletable. The library file is refused whether it is reached
    // by a spelled-differently path or by a hard link. Links, folders, files that stood there
    // before and missing files are refused too.
    const Case cases[] = {
        {"fresh output", fresh, guard, true},
        {"the library file", library, guard, false},
        {"the library file through //", dir.str() + "//lib/./movie.mkv", guard, false},
        {"a hard link of the library file", at("cache/vornu-workDir2-job1/hard.mkv"), guard, false},
        {"a link (not a regular file)", at("cache/vornu-workDir2-job1/link.mkv"), guard, false},
        {"the cycle's input", cycle1, guard, false},
        {"a folder", work, guard, false},
        {"a file that stood there before", outside, preexisting, false},
        {"a missing file", at("none.mkv"), guard, false},
    };
    for (const Case& c : cases) {
        // A missing reason means deletable, hence the negated has_value compared with the expected
        // flag.
        EXPECT_EQ(!output_deletion_refusal(c.output, c.guard).has_value(), c.deletable) << c.name;
    }
    EXPECT_EQ(*output_deletion_refusal(library, guard), "it is the library file");
}

TEST_F(FinishDeletions, ASupersededInputGoesOnlyWhenItIsThisJobsCacheFile) {
    const std::string output = dir.write_file("cache/vornu-workDir2-job1/c2.mkv", "c2").string();
    dir.write_file("lib/other.mkv", "other");
    const std::string shows = dir.write_file("libcache/shows/episode.mkv", "episode").string();
    // Two directory links: one from the library's cache folder into the library, one from the work
    // folder to `elsewhere`. Files reached through them must be judged by where they really lie.
    fs::create_directory_symlink(dir.str() + "/lib", dir.str() + "/libcache/linked-library");
    fs::create_directory_symlink(dir.str() + "/elsewhere", work + "/linked-elsewhere");
    SupersededInputGuard guard{.libraryPath = library,
                               .outputPath = output,
                               .earlierOutputs = {},
                               .workFolder = work,
                               .libraryCacheFolder = dir.str() + "/libcache",
                               .libraryFolder = dir.str() + "/lib"};
    struct Case {
        const char* name;
        std::string input;
        bool deletable;
        // Relative to the temporary root; the loop below turns it into the guard's libraryFolder
        // for each case.
        std::string libraryFolder = "lib";
    };
    const Case cases[] = {
        {"inside the work folder", cycle1, true},
        {"inside the library's cache folder", in_library_cache, true},
        {"the library file", library, false},
        {"the library file through a hard link in the work folder",
         at("cache/vornu-workDir2-job1/hard.mkv"), false},
        {"the new output (written in place)", output, false},
        {"outside every folder of the job", outside, false},
        {"escaping the work folder with ..",
         at("cache/vornu-workDir2-job1/../../elsewhere/other.mkv"), false},
        {"a library file through a link inside the library's cache folder",
         at("libcache/linked-library/other.mkv"), false},
        {"a file of a library folder inside the library's cache folder", shows, false,
         "libcache/shows"},
        {"a file outside through a link inside the work folder",
         at("cache/vornu-workDir2-job1/linked-elsewhere/other.mkv"), false},
    };
    for (const Case& c : cases) {
        // The guard is reused across cases, so each case sets its own library folder. For the
        // "shows" case it is libcache/shows, which makes a file inside the library's cache folder
        // count as a library file and be refused.
        guard.libraryFolder = at(c.libraryFolder);
        EXPECT_EQ(!superseded_input_refusal(c.input, guard).has_value(), c.deletable) << c.name;
    }
    guard.libraryFolder = at("libcache/shows");
    EXPECT_EQ(superseded_input_refusal(shows, guard), "it lies in the library folder");

    // A library folder that holds the cache still lets this job's own earlier
    // output go, and nothing else of it.
    guard.libraryFolder = dir.str();
    guard.earlierOutputs = {CycleOutput{.path = cycle1}};
    EXPECT_FALSE(superseded_input_refusal(cycle1, guard).has_value());
    EXPECT_EQ(superseded_input_refusal(in_library_cache, guard), "it lies in the library folder");

    // An earlier output of this job may lie anywhere; an empty cache setting
    // contains nothing.
    guard.earlierOutputs = {CycleOutput{.path = outside}};
    guard.libraryCacheFolder = "";
    // `outside` lies in no folder of the job, yet it goes because it is an earlier output without
    // a preexisting identity.
    EXPECT_FALSE(superseded_input_refusal(outside, guard).has_value());
    EXPECT_TRUE(superseded_input_refusal(in_library_cache, guard).has_value());
}

// A cycle whose tool found a file at its output path and left it there
// (a custom run naming an unrelated file) made nothing: that file stays in
// every later cycle, by its path and under any other name.
TEST_F(FinishDeletions, AnEarlierOutputThatExistedBeforeItsToolIsNeverSuperseded) {
    const std::string output = dir.write_file("cache/vornu-workDir2-job1/c2.mkv", "c2").string();
    const std::string alias = at("cache/vornu-workDir2-job1/alias.mkv");
    // The alias is a hard link to `outside` inside the work folder. It is refused with the same
    // reason as `outside`, so the preexisting record is matched by identity, not only by path.
    fs::create_hard_link(outside, alias);
    const SupersededInputGuard guard{
        .libraryPath = library,
        .outputPath = output,
        .earlierOutputs = {CycleOutput{.path = cycle1},
                           CycleOutput{.path = outside, .preexisting = file_identity(outside)}},
        .workFolder = work,
        .libraryCacheFolder = dir.str() + "/libcache"};
    EXPECT_EQ(superseded_input_refusal(outside, guard),
              "it existed before the tool of its cycle started");
    EXPECT_EQ(superseded_input_refusal(alias, guard),
              "it existed before the tool of its cycle started");
    EXPECT_FALSE(superseded_input_refusal(cycle1, guard).has_value());
    // Written over in place or renamed onto: still where the user's file stood.
    const CycleOutput replaced{.path = outside, .preexisting = FileIdentity{0, 0}};
    EXPECT_TRUE(existed_before_its_tool(dir.str() + "/elsewhere/./other.mkv", replaced));
    // Without a preexisting identity, an earlier output is never treated as having existed before.
    EXPECT_FALSE(existed_before_its_tool(outside, CycleOutput{.path = outside}));
}

TEST_F(FinishDeletions, OnlyAWorkFolderByNameIsRemovedAndLinksAreNotFollowed) {
    test::LogCapture log;
    const std::string kept = dir.write_file("important/keep.txt", "keep").string();
    // A link inside the work folder to a folder with a file that must survive the removal.
    fs::create_directory_symlink(dir.str() + "/important", work + "/linked-folder");

    // Three refused removals: a folder not named as a work folder, the root, and a blank path.
    // Each must log exactly one warning and delete nothing.
    remove_job_work_folder(dir.str() + "/important", log.logger());
    remove_job_work_folder("/", log.logger());
    remove_job_work_folder("  ", log.logger());
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(log.lines().size(), 3u);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.rfind("WARN Not removing", 0), 0u) << line;

    // The real work folder goes, including its link, while the link's target and the library file
    // reached by the hard link stay. No further log line is written.
    remove_job_work_folder(work, log.logger());
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(library));
    EXPECT_EQ(log.lines().size(), 3u);
}

// A trailing "/" or "/." would make the removal follow a work folder that is
// a link: the link goes, its target keeps its files.
TEST_F(FinishDeletions, RemovingAWorkFolderThatIsALinkDoesNotEmptyItsTarget) {
    test::LogCapture log;
    const std::string kept = dir.write_file("target/keep.txt", "keep").string();
    const std::string linked = at("cache/x-vornu-workDir2-1");
    // Each ending is tried on a fresh link, because the previous round removed it. Each ending
    // must still remove only the link.
    for (const std::string ending : {"/", "/.", "//"}) {
        SCOPED_TRACE(ending);
        fs::create_directory_symlink(at("target"), linked);
        remove_job_work_folder(linked + ending, log.logger());
        EXPECT_TRUE(fs::exists(kept));
        // symlink_status checks the link itself; exists on a plain path would follow it to the
        // target, which still exists.
        EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
    }
    // No warning at all: "x-vornu-workDir2-1" is accepted as a work folder by its name.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vornu
