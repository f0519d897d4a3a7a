/*
 * Tests promote_build_folder, which moves an unpacked build folder to its staged place. On one
 * file system this is a single rename; across file systems it is a copy, and no .partial folder is
 * left either way. The cross-device cases unpack on /dev/shm and skip when it shares a device with
 * the test folder. tree_of snapshots names, modes and contents so the result can be compared with
 * the source.
 */
#include "core/auto_updates/promote_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Relative path -> mode and content ("/" for folders).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keyed by relative path, each value is the permission bits in decimal followed by the file's
    // content, or a slash for a folder; lstat keeps links from being followed.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        tree[entry.path().lexically_relative(root).string()] =
            mode + (S_ISDIR(st.st_mode) ? " /" : " " + test::read_file(entry.path()));
    }
    return tree;
}

dev_t device_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_dev;
}

// The unpacked build on tmpfs, its staged place on the disk of the tests.
class PromoteAcrossFileSystems : public ::testing::Test {
  protected:
    void SetUp() override {
        // On a single device a rename would succeed, so the copy path could not be reached.
        if (device_of("/dev/shm") == device_of(disk.path())) {
            GTEST_SKIP() << "/dev/shm and " << disk.str()
                         << " lie on one file system: no cross-device rename to test";
        }
        fs::create_directories(from);
        const fs::path launcher = from / "Vornu_Node";
        std::ofstream(launcher) << "#!/bin/sh\n";
        fs::permissions(launcher, fs::perms(0755));
        std::ofstream(from / "readme.txt") << "build";
        fs::permissions(from / "readme.txt", fs::perms(0640));
        fs::create_directories(from / "srcug" / "vask");
        std::ofstream(from / "srcug" / "vask" / "Vornu_Node") << "binary";
        fs::create_directories(from / "private");
        fs::permissions(from / "private", fs::perms(0700));
        fs::create_directories(from / "empty");
    }
    void TearDown() override { fs::remove_all(shmRoot); }

    test::TempDir disk;
    // The process id keeps this tmpfs folder apart from other processes, and TearDown removes it.
    fs::path shmRoot = fs::path("/dev/shm") / ("vornu-promote-" + std::to_string(::getpid()));
    fs::path from = shmRoot / "Vornu_Node_New_Unzipping_1";
    fs::path to = disk.path() / "Vornu_Node_New";
    fs::path partial = disk.path() / "Vornu_Node_New.partial";
};

TEST_F(PromoteAcrossFileSystems, TheBuildArrivesWholeWithItsModes) {
    const auto expected = tree_of(from);
    // A leftover of a crashed promotion is replaced, not merged.
    fs::create_directories(partial / "stale");
    ASSERT_TRUE(promote_build_folder(from, to).ok());
    EXPECT_EQ(tree_of(to), expected);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(PromoteAcrossFileSystems, AnEntryThatCannotBeCopiedLeavesNothingStaged) {
    // A link to a file outside the build is an entry the copy refuses.
    fs::create_symlink("/etc/passwd", from / "srcug" / "link");
    const auto before = tree_of(from);
    const Status result = promote_build_folder(from, to);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Unsupported entry in the new build: " + (from / "srcug" / "link").string());
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(partial));
    // A failed copy leaves the source exactly as before, modes included.
    EXPECT_EQ(tree_of(from), before);
}

TEST(PromoteBuildFolder, OneRenameOnOneFileSystemAndTheSystemsTextOtherwise) {
    test::TempDir dir;
    dir.write_file("unzipping/Vornu_Node", "launcher");
    const fs::path to = dir.path() / "Vornu_Node_New";
    ASSERT_TRUE(promote_build_folder(dir.path() / "unzipping", to).ok());
    EXPECT_EQ(test::read_file(to / "Vornu_Node"), "launcher");
    EXPECT_FALSE(fs::exists(dir.path() / "unzipping"));
    // A folder with contents already in the staged place is not merged into.
    dir.write_file("again/x", "x");
    // The destination already holds the first build, so the rename fails with the system's message
    // and the earlier build stays.
    const Status busy = promote_build_folder(dir.path() / "again", to);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "Directory not empty");
    EXPECT_EQ(test::read_file(to / "Vornu_Node"), "launcher");
}

}  // namespace
}  // namespace vornu
