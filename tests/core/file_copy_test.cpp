/*
 * Tests the copy helpers: a single file keeps its bytes and permission bits under a new name, an
 * existing destination name (even a link) fails with the system's text, and a tree copy through
 * directory descriptors keeps folder modes and stops at a link, reporting where it was.
 */
#include "core/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode; masking with 07777 keeps the permission, setuid,
// setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileCopy, AFileArrivesWithItsBytesAndModeUnderANewNameOnly) {
    test::TempDir dir;
    const fs::path source = dir.write_file("tool.sh", "#!/bin/sh\n");
    fs::permissions(source, fs::perms(0555));
    ASSERT_TRUE(copy_regular_file(source, dir.path() / "copy.sh").ok());
    EXPECT_EQ(test::read_file(dir.path() / "copy.sh"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(dir.path() / "copy.sh"), 0555u);
    // A name already taken, even by a link, is never written through.
    const fs::path outside = dir.write_file("outside.txt", "theirs");
    fs::create_symlink(outside, dir.path() / "taken");
    const Status taken = copy_regular_file(source, dir.path() / "taken");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "File exists");
    EXPECT_EQ(test::read_file(outside), "theirs");
}

TEST(FileCopy, ByNameALinkIsRefusedAndATreeStopsAtOneNamingIt) {
    test::TempDir dir;
    dir.write_file("from/a.js", "a");
    dir.write_file("from/sub/b.js", "b");
    // With from/sub lacking write permission, the copied to/sub can only receive b.js if its mode
    // is applied after its contents; the mode is put back below so a link can be added to the
    // source folder.
    fs::permissions(dir.path() / "from/sub", fs::perms(0500));
    const UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());

    // A non-empty start value checks that a successful copy clears the out-parameter.
    std::string unsupported = "stale";
    ASSERT_TRUE(copy_folder_tree_at(root.get(), "from", root.get(), "to", unsupported).ok());
    EXPECT_EQ(unsupported, "");
    EXPECT_EQ(test::read_file(dir.path() / "to/a.js"), "a");
    EXPECT_EQ(test::read_file(dir.path() / "to/sub/b.js"), "b");
    EXPECT_EQ(mode_of(dir.path() / "to/sub"), 0500u);
    fs::permissions(dir.path() / "from/sub", fs::perms(0755));

    fs::create_symlink("/etc/passwd", dir.path() / "from/sub/link");
    // The tree copy fails with the text for EINVAL and names the offending entry relative to the
    // source folder, here sub/link.
    const Status linked = copy_folder_tree_at(root.get(), "from", root.get(), "again", unsupported);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), "Invalid argument");
    EXPECT_EQ(unsupported, "sub/link");

    const Status single = copy_regular_file_at(root.get(), "from/sub/link", root.get(), "c");
    ASSERT_FALSE(single.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "c")));
}

}  // namespace
}  // namespace vornu
