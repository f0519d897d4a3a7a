/*
 * Tests check_library_caches, which walks each library's cache as listed in server documents, logs
 * leftover entries under a per-library heading, and removes stale work folders. The LibraryCaches
 * fixture builds a LibraryFolders guard from the same documents. It keeps one strike table and one
 * reported-path set across calls, so repeated checks within a test see earlier counts and reports.
 * The cases cover duplicate and missing caches, caches that climb out of the node's cache through
 * dot segments, links, library folders inside a cache, and which work folders are deleted.
 */
#include "core/cache_clean_utils/check_library_caches.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Builds a server library document with the fields the report headings and the walk read.
Json library(const std::string& cache, const std::string& id = "", const std::string& name = "") {
    Json doc = {{"_id", id}, {"name", name}, {"cache", cache}};
    return doc;
}

const char* kReportHeader =
    "WARN The following folders/files exist in the transcode cache that are not used by Vornu:";

std::string heading(const std::string& name, const std::string& id, const std::string& cache) {
    return "WARN In library \"" + name + "\" (" + id + ") | cache: \"" + cache + "\":";
}

// The node's cache is <tmp>/cache; its library caches lie below or beside it.
class LibraryCaches : public ::testing::Test {
  protected:
    // An empty root_text falls back to the fixture's root, so an empty node cache cannot be tested
    // through this helper; that test calls check_library_caches directly.
    std::vector<std::string> check(const std::vector<Json>& libraries, const JobIdSet& job_ids = {},
                                   bool visit_all = false, const std::string& root_text = "") {
        LibraryFolders folders(libraries);
        return check_library_caches(libraries, root_text.empty() ? root : root_text, visit_all,
                                    job_ids, strikes, reported, log.logger(), folders);
    }
    bool exists(const std::string& p) const {
        // symlink_status does not follow links, so a kept link counts as existing whatever its
        // target is.
        return fs::symlink_status(p).type() != fs::file_type::not_found;
    }

    test::TempDir dir;
    const std::string root = dir.str() + "/cache";
    test::LogCapture log;
    StrikeCounts strikes;
    ReportedPaths reported;
};

TEST_F(LibraryCaches, VisitsCachesBeginningWithTheRootOnceAndReportsWhatIsThere) {
    dir.write_file("cache/a/x.mkv", "");
    dir.write_file("cache/b/y.mkv", "");
    dir.write_file("cache2/z.mkv", "");
    dir.write_file("other/o.mkv", "");
    dir.write_file("cache/not_a_folder", "");
    // Only caches whose text begins with root are visited, so <tmp>/cache2 is reported while
    // <tmp>/other is not. A missing cache is silent, a file used as a cache logs one ERROR, and an
    // empty, numeric or absent cache is skipped.
    const std::vector<Json> libraries = {
        library(root + "/b/", "L0", "bee"),
        library(root + "/a", "L1", "one"),
        library(root + "/a/", "L2", "two"),  // the same cache: visited under "one" only
        library(root + "2", "L3", "sibling"),
        library(dir.str() + "/other", "L4", "other"),
        library(root + "/missing", "L5", "missing"),
        library(root + "/not_a_folder", "L6", "file"),
        library("", "L7", "empty"),
        Json{{"cache", 5}},
        Json(nullptr),
    };
    // No work folders exist here, so nothing is returned even though leftovers are logged.
    EXPECT_TRUE(check(libraries).empty());
    // Leftovers are joined to the cache text as written, so L0's trailing slash shows up as
    // "/b//y.mkv". The header appears once, before the first heading.
    EXPECT_EQ(log.lines(), (Lines{
                               "ERROR Not a directory",
                               kReportHeader,
                               heading("bee", "L0", root + "/b/"),
                               "WARN \"" + root + "/b//y.mkv\"",
                               heading("one", "L1", root + "/a"),
                               "WARN \"" + root + "/a/x.mkv\"",
                               heading("sibling", "L3", root + "2"),
                               "WARN \"" + root + "2/z.mkv\"",
                           }));

    // Reported once per life of the set; a new leftover brings its heading back.
    dir.write_file("cache/a/new.mkv", "");
    test::LogCapture again;
    LibraryFolders folders(libraries);
    check_library_caches(libraries, root, false, {}, strikes, reported, again.logger(), folders);
    // x.mkv was already reported and is not repeated, but the file-as-cache ERROR comes again on
    // every call.
    EXPECT_EQ(again.lines(),
              (Lines{"ERROR Not a directory", kReportHeader, heading("one", "L1", root + "/a"),
                     "WARN \"" + root + "/a/new.mkv\""}));
    EXPECT_TRUE(strikes.empty());
}

// A server-named cache must not climb out of the node's cache, and an empty
// node cache setting visits none.
TEST_F(LibraryCaches, DotSegmentsAndAnEmptyRootVisitNothing) {
    dir.write_file("other/vornu-workDir2-old/out.mkv", "");
    dir.write_file("cache/keep.mkv", "");
    // Each entry reaches <tmp>/other through "..", written with slashes, with "./" added, or with
    // backslashes.
    const std::vector<Json> climbing = {library(root + "/../other"), library(root + "/./../other/"),
                                        library(root + "\\..\\other")};
    const std::vector<Json> plain = {library(dir.str() + "/other")};
    // Three rounds are run because a stale work folder goes on its third check, so surviving all
    // three shows that none was counted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check(climbing).empty());
        EXPECT_TRUE(check(climbing, {}, true).empty());
        // An empty node cache with no library folders visits nothing, even though plain names a
        // real cache.
        LibraryFolders none({});
        EXPECT_TRUE(
            check_library_caches(plain, "", false, {}, strikes, reported, log.logger(), none)
                .empty());
    }
    EXPECT_TRUE(exists(dir.str() + "/other/vornu-workDir2-old/out.mkv"));
    EXPECT_TRUE(log.lines().empty());

    // Visiting all caches still reaches a plain one.
    EXPECT_EQ(check(plain, {}, true),
              (std::vector<std::string>{dir.str() + "/other/vornu-workDir2-old"}));
}

TEST_F(LibraryCaches, OnlyStaleWorkFoldersAreDeleted) {
    const std::string cache = root + "/lib";
    dir.write_file("cache/lib/vornu-workDir2-j1/out.mkv", "");
    dir.write_file("cache/lib/vornu-workDir2-old/out.mkv", "");
    dir.write_file("cache/lib/plain/out.mkv", "");
    dir.write_file("cache/lib/vornu-workDir2-file.mkv", "");
    dir.write_file("elsewhere/vornu-workDir2-linked/keep.mkv", "kept");
    fs::create_directory_symlink(dir.path() / "elsewhere/vornu-workDir2-linked",
                                 cache + "/vornu-workDir2-link");
    const std::vector<Json> libraries = {library(cache, "L1", "one")};

    // j1 is staged, so its folder survives. old gains a strike each round and is deleted on the
    // third.
    for (int i = 0; i < 3; ++i) {
        auto checked = check(libraries, {"j1"});
        std::sort(checked.begin(), checked.end());
        // The result lists the work folders checked, not only those deleted: j1 is in it every
        // round, and old is in it even in the round that removes it.
        EXPECT_EQ(checked, (std::vector<std::string>{cache + "/vornu-workDir2-j1",
                                                     cache + "/vornu-workDir2-old"}));
    }
    EXPECT_FALSE(exists(cache + "/vornu-workDir2-old"));
    EXPECT_TRUE(exists(cache + "/vornu-workDir2-j1/out.mkv"));
    EXPECT_TRUE(exists(cache + "/plain/out.mkv"));
    // A file named like a work folder is not handled as one.
    EXPECT_TRUE(exists(cache + "/vornu-workDir2-file.mkv"));
    // The link named like a work folder stays, and its target's contents are untouched.
    EXPECT_TRUE(exists(cache + "/vornu-workDir2-link"));
    EXPECT_EQ(test::read_file(dir.path() / "elsewhere/vornu-workDir2-linked/keep.mkv"), "kept");
    // The link named like a work folder is reported with the other leftovers.
    EXPECT_EQ(log.count("WARN \"" + cache + "/vornu-workDir2-link\""), 1u);
    EXPECT_EQ(log.count("WARN \"" + cache + "/plain\""), 1u);
}

// Under a cache whose own name holds the work-folder mark, each folder's job
// comes from its own name, so a staged job's folder is not judged by the
// cache's name.
TEST_F(LibraryCaches, ACacheNamedLikeAWorkFolderLendsNoJob) {
    const std::string cache = root + "/vornu-workDir2-x/";
    dir.write_file("cache/vornu-workDir2-x/vornu-workDir2-j1/out.mkv", "");
    for (int i = 0; i < 3; ++i)
        check({library(cache)}, {"j1"});
    EXPECT_TRUE(exists(root + "/vornu-workDir2-x/vornu-workDir2-j1/out.mkv"));
}

TEST_F(LibraryCaches, LibraryFoldersInACacheAreLeftAlone) {
    const std::string cache = root + "/lib";
    dir.write_file("cache/lib/media/vornu-workDir2-a/show.mkv", "library");
    dir.write_file("cache/lib/vornu-workDir2-b/media/show.mkv", "library");
    // The two folder entries mark library folders inside the cache. The one beneath
    // vornu-workDir2-b keeps that work folder too, since removing the work folder would take the
    // library folder with it.
    const std::vector<Json> libraries = {
        library(cache, "L1", "one"),
        Json{{"folder", cache + "/media"}},
        Json{{"folder", cache + "/vornu-workDir2-b/media"}},
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(check(libraries).empty());
    EXPECT_EQ(test::read_file(cache + "/media/vornu-workDir2-a/show.mkv"), "library");
    EXPECT_EQ(test::read_file(cache + "/vornu-workDir2-b/media/show.mkv"), "library");
    // Guarded entries are not reported as leftovers either.
    EXPECT_TRUE(log.lines().empty());
}

// Only a whole "." or ".." segment counts, with either kind of slash as the separator. Names such
// as "..a", ".b" or "a." do not count, and neither do doubled slashes.
TEST(HasDotSegment, WholeSegmentsOnly) {
    EXPECT_TRUE(has_dot_segment("/cache/../home"));
    EXPECT_TRUE(has_dot_segment("/cache/./a"));
    EXPECT_TRUE(has_dot_segment(R"(C:\cache\..\x)"));
    EXPECT_TRUE(has_dot_segment(".."));
    EXPECT_TRUE(has_dot_segment("/cache/.."));
    EXPECT_FALSE(has_dot_segment("/cache/..a/.b/a."));
    EXPECT_FALSE(has_dot_segment("/cache//a/"));
}

}  // namespace
}  // namespace vornu
