/*
 * Tests LibraryFolders, which is built from server library documents. Its guards and guards_entry
 * say whether a path lies in, equals, or holds a listed library folder. Folder values are compared
 * after dot segments and repeated slashes are normalized, with a backslash in a listed folder also
 * read as a separator. They are also compared through linked parents. Empty or non-string folders
 * are ignored.
 */
#include "core/cache_clean_utils/library_folders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

TEST(LibraryFolders, GuardsFoldersTheirContentsAndWhatHoldsThem) {
    // "/lib/../other" guards /other after normalizing. The empty, numeric, missing and null
    // folders add nothing.
    LibraryFolders folders({Json{{"folder", "/cache/media/"}}, Json{{"folder", "/lib/../other"}},
                            Json{{"folder", R"(/cache/TV\Kids)"}}, Json{{"folder", ""}},
                            Json{{"folder", 5}}, Json{{"name", "no folder"}}, Json(nullptr)});
    const std::pair<const char*, bool> cases[] = {
        {"/cache/media", true},
        {"/cache/media/", true},
        {"/cache/media/a.mkv", true},
        {"/cache//media/./s1/a.mkv", true},
        {"/cache/x/../media/a.mkv", true},
        {"/cache", true},  // removing it would take the library with it
        {"/cache/media2/a.mkv", false},
        {"/cache/medi", false},
        {"/cache/a.mkv", false},
        {"/other/a.mkv", true},
        {"/lib/other/a.mkv", false},
        // Guarded as named and as a server path reads.
        {R"(/cache/TV\Kids/ep.mkv)", true},
        {"/cache/TV/Kids/ep.mkv", true},
        {R"(/cache/TV\Kids2/ep.mkv)", false},
        {"/cache/TV/ep.mkv", false},
    };
    for (const auto& [path, guarded] : cases)
        EXPECT_EQ(folders.guards(path), guarded) << path;
}

// A listed name is itself: a "\" in it separates nothing.
TEST(LibraryFolders, AListedEntryIsComparedByItsNameAsRead) {
    // guards_entry takes a folder and one entry name, and matches the name as read, so a backslash
    // in it is not split.
    LibraryFolders folders(
        {Json{{"folder", R"(/cache/TV\Kids/)"}}, Json{{"folder", "/cache/a/b"}}});
    const struct {
        const char* dir;
        const char* name;
        bool guarded;
    } cases[] = {
        {R"(/cache/TV\Kids)", "ep.mkv", true},
        {R"(/cache/TV\Kids/)", "ep.mkv", true},
        {"/cache", R"(TV\Kids)", true},
        {"/cache/TV/Kids", "ep.mkv", true},  // the folder as a server path reads
        {"/cache", R"(a\b)", false},
        {"/cache/a", R"(b\ep.mkv)", false},
        {"/cache/TV", "ep.mkv", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folders.guards_entry(c.dir, c.name), c.guarded) << c.dir << " " << c.name;
}

TEST(LibraryFolders, NoFolderGuardsNothing) {
    LibraryFolders folders(std::vector<Json>{Json{{"folder", ""}}});
    // Even "/" is unguarded, because guarding a parent needs some listed folder below it.
    EXPECT_FALSE(folders.guards("/"));
    EXPECT_FALSE(folders.guards("/cache/a.mkv"));
}

// A cache reached through a link lists the library under another name.
TEST(LibraryFolders, ComparesThroughLinkedParents) {
    test::TempDir dir;
    dir.write_file("real/media/a.mkv", "x");
    dir.write_file("real/junk.mkv", "x");
    // cache is a link to real, so the same files have two spellings.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "cache");
    LibraryFolders folders(std::vector<Json>{Json{{"folder", dir.str() + "/real/media"}}});
    EXPECT_TRUE(folders.guards(dir.str() + "/cache/media"));
    EXPECT_TRUE(folders.guards(dir.str() + "/cache/media/a.mkv"));
    EXPECT_FALSE(folders.guards(dir.str() + "/cache/junk.mkv"));

    // The match works in both directions: a folder listed through the link also guards the real
    // path.
    LibraryFolders linked(std::vector<Json>{Json{{"folder", dir.str() + "/cache/media"}}});
    EXPECT_TRUE(linked.guards(dir.str() + "/real/media/a.mkv"));
    EXPECT_FALSE(linked.guards(dir.str() + "/real/junk.mkv"));
}

}  // namespace
}  // namespace vornu
