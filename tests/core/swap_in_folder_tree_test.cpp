#include "core/swap_in_folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

class SwapInFolderTreeTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path staged = dir.path() / "staged";
    fs::path live = dir.path() / "live";
};

TEST_F(SwapInFolderTreeTest, FilesAreRenamedIntoPlaceAndOthersStay) {
    dir.write_file("live/a.js", "old a");
    dir.write_file("live/sub/kept.js", "kept");
    dir.write_file("live/node_modules/dep/index.js", "installed");
    dir.write_file("outside.txt", "outside");
    fs::create_symlink(dir.path() / "outside.txt", live / "linked.js");
    dir.write_file("staged/a.js", "new a");
    dir.write_file("staged/sub/b.js", "new b");
    dir.write_file("staged/linked.js", "new linked");
    dir.write_file("staged/fresh/1.0.0/index.js", "fresh");
    const ino_t new_a = inode_of(staged / "a.js");
    // A reader that opened the old file before the swap goes on reading it whole.
    const int reader = ::open((live / "a.js").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    std::string failed = "stale";
    ASSERT_TRUE(swap_in_folder_tree(staged, live, failed).ok());
    EXPECT_EQ(failed, "");
    EXPECT_EQ(test::read_file(live / "a.js"), "new a");
    EXPECT_EQ(inode_of(live / "a.js"), new_a);
    EXPECT_EQ(test::read_file(live / "sub/b.js"), "new b");
    EXPECT_EQ(test::read_file(live / "sub/kept.js"), "kept");
    EXPECT_EQ(test::read_file(live / "fresh/1.0.0/index.js"), "fresh");
    EXPECT_EQ(test::read_file(live / "node_modules/dep/index.js"), "installed");
    EXPECT_FALSE(fs::is_symlink(live / "linked.js"));
    EXPECT_EQ(test::read_file(live / "linked.js"), "new linked");
    EXPECT_EQ(test::read_file(dir.path() / "outside.txt"), "outside");
    char old[16] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 5);
    EXPECT_EQ(std::string(old), "old a");
    ::close(reader);
}

TEST_F(SwapInFolderTreeTest, AFailurePartWayPutsEveryFileBack) {
    struct Case {
        std::string name;
        bool staged_file;                                 // "z" is a file, else a folder
        std::function<void(const test::TempDir&)> plant;  // the live entry in the way of "z"
        std::string error;
    };
    const std::vector<Case> cases{
        {"folder where a file goes", true,
         [](const test::TempDir& d) { d.write_file("live/z/inside.js", "x"); }, "Is a directory"},
        {"file where a folder goes", false,
         [](const test::TempDir& d) { d.write_file("live/z", "x"); }, "Not a directory"},
        {"link where a folder goes", false,
         [](const test::TempDir& d) {
             d.write_file("elsewhere/inside.js", "x");
             fs::create_directory_symlink(d.path() / "elsewhere", d.path() / "live" / "z");
         },
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        dir.write_file("live/a.js", "old a");
        dir.write_file("live/c/old.js", "old c");
        const ino_t old_a = inode_of(live / "a.js");
        c.plant(dir);
        // Sorted before "z": a replaced file, a new file, a new folder, a merged folder.
        dir.write_file("staged/a.js", "new a");
        dir.write_file("staged/b.js", "new b");
        dir.write_file("staged/c/new.js", "new c");
        dir.write_file("staged/d/new.js", "new d");
        if (c.staged_file) {
            dir.write_file("staged/z", "new z");
        } else {
            dir.write_file("staged/z/new.js", "new z");
        }

        std::string failed;
        const Status status = swap_in_folder_tree(staged, live, failed);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(failed, "z");
        EXPECT_EQ(test::read_file(live / "a.js"), "old a");
        EXPECT_EQ(inode_of(live / "a.js"), old_a);
        EXPECT_FALSE(fs::exists(live / "b.js"));
        EXPECT_FALSE(fs::exists(live / "c/new.js"));
        EXPECT_EQ(test::read_file(live / "c/old.js"), "old c");
        EXPECT_FALSE(fs::exists(live / "d"));
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/new.js"));
    }
}

}  // namespace
}  // namespace vornu
