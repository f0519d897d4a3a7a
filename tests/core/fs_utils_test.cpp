/*
 * Tests the filesystem helpers on a tree of real files, links to a folder and a file, and a broken
 * link. A second folder outside the tree holds kept.txt, so any removal that reaches through a
 * link would show up. The existence checks, the kind checks and fs_metadata follow links, while
 * fs_symlink_metadata does not. fs_remove_any deletes links as links and refuses a path ending in
 * "..". Failures come back as the system's error texts.
 */
#include "core/fs_utils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// A tree with a file, a folder, links to both and a broken link.
class LinkTree : public ::testing::Test {
  protected:
    // dir_link points at the outside folder, file_link at file.txt, and broken_link at a name that
    // never exists.
    void SetUp() override {
        dir.write_file("file.txt", "12345");
        dir.write_file("folder/inner/deep.txt", "x");
        outside.write_file("kept.txt", "keep");
        fs::create_directory_symlink(outside.path(), dir.path() / "dir_link");
        fs::create_symlink(dir.path() / "file.txt", dir.path() / "file_link");
        fs::create_symlink(dir.path() / "missing", dir.path() / "broken_link");
    }
    // The full path, as a string, of an entry in the tree.
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }

    test::TempDir dir;
    test::TempDir outside;
};

TEST_F(LinkTree, ExistenceAndKind) {
    struct Case {
        std::string name;
        bool exists;
        bool is_dir;
    };
    const Case cases[] = {
        {"file.txt", true, false},        {"folder", true, true},        {"dir_link", true, true},
        {"file_link", true, false},       {"broken_link", false, false}, {"missing", false, false},
        {"file.txt/below", false, false},  // ENOTDIR reads as false
    };
    // A broken link counts as missing for all three checks, while links to a folder or file take
    // their target's kind. A path through a file fails with ENOTDIR and reads as false, not as an
    // error.
    for (const auto& c : cases) {
        EXPECT_EQ(fs_path_exists(at(c.name)), c.exists) << c.name;
        EXPECT_EQ(delete_target_exists(at(c.name)), c.exists) << c.name;
        EXPECT_EQ(fs_is_dir(at(c.name)), c.is_dir) << c.name;
    }
    // fs_metadata follows the link to file.txt, which is 5 bytes; fs_symlink_metadata reports the
    // link itself.
    auto meta = fs_metadata(at("file_link"));
    ASSERT_TRUE(meta.ok());
    EXPECT_TRUE(meta->is_file());
    EXPECT_EQ(meta->size, 5u);
    EXPECT_TRUE(fs_symlink_metadata(at("file_link"))->is_symlink());
    // Errors carry the system's message texts for ENOENT and ENOTDIR.
    EXPECT_EQ(fs_metadata(at("broken_link")).error(), "No such file or directory");
    EXPECT_EQ(fs_metadata(at("file.txt/below")).error(), "Not a directory");
}

TEST_F(LinkTree, RemoveAnyRemovesLinksAsLinks) {
    for (const char* name :
         {"missing", "file_link", "dir_link", "broken_link", "file.txt", "folder"}) {
        // Removing a missing path succeeds, so callers need no existence check first.
        EXPECT_TRUE(fs_remove_any(at(name)).ok()) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(at(name)))) << name;
    }
    // The target of dir_link keeps its file.
    EXPECT_EQ(test::read_file(outside.path() / "kept.txt"), "keep");

    // A link inside a removed tree is not followed either.
    dir.write_file("tree/a.txt", "a");
    fs::create_directory_symlink(outside.path(), dir.path() / "tree" / "out");
    EXPECT_TRUE(fs_remove_any(at("tree")).ok());
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(test::read_file(outside.path() / "kept.txt"), "keep");

    // A path through a regular file fails with the system's ENOTDIR text rather than passing as
    // already gone.
    dir.write_file("plain", "");
    const auto failed = fs_remove_any(at("plain/below"));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Not a directory");
}

// A trailing "/" or "/." makes the system follow a last link: the link goes
// as a link and its target keeps its files; a path that names no entry of
// its own is refused.
TEST_F(LinkTree, RemoveAnyDoesNotEmptyALinksTargetThroughATrailingSlash) {
    for (const std::string ending : {"/", "/.", "//", "/./"}) {
        SCOPED_TRACE(ending);
        // The link is remade on each pass, since the previous pass removed it.
        if (!fs::exists(fs::symlink_status(at("dir_link"))))
            fs::create_directory_symlink(outside.path(), at("dir_link"));
        EXPECT_TRUE(fs_remove_any(at("dir_link") + ending).ok());
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("dir_link"))));
        EXPECT_EQ(test::read_file(outside.path() / "kept.txt"), "keep");
    }
    // With a real folder, the "/." ending removes that folder.
    EXPECT_TRUE(fs_remove_any(at("folder/inner") + "/.").ok());
    EXPECT_FALSE(fs::exists(at("folder/inner")));

    // Both ".." forms name the parent of folder rather than an entry of their own. They are
    // refused, and folder and file.txt remain.
    for (const std::string& refused : {at("folder") + "/..", at("folder") + "/../"}) {
        SCOPED_TRACE(refused);
        const Status removed = fs_remove_any(refused);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error(), "Refusing a path that ends in \".\" or \"..\" or is the root");
    }
    EXPECT_TRUE(fs::exists(at("folder")));
    EXPECT_TRUE(fs::exists(at("file.txt")));
}

TEST(FsRemoveAny, PartlyRemovableTreeFailsAndKeepsWhatWasRemoved) {
    test::TempDir dir;
    dir.write_file("tree/a/locked.txt", "x");
    const auto locked = dir.path() / "tree" / "a" / "locked.txt";
    const int fd = open(locked.c_str(), O_RDONLY);
    // FS_IMMUTABLE_FL stops even the owner from deleting the file. Setting it needs the
    // CAP_LINUX_IMMUTABLE capability and a file system that supports it, so the test skips when
    // the ioctl fails.
    int flags = FS_IMMUTABLE_FL;
    if (fd < 0 || ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "this file system has no immutable flag";
    }
    dir.write_file("tree/b/free.txt", "y");
    const auto result = fs_remove_any((dir.path() / "tree").string());
    // The flag is cleared before any assertion, so the temp folder can still be deleted when the
    // test fails.
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    ASSERT_FALSE(result.ok());
    // The removal fails with EPERM's text, and the locked file is still there.
    EXPECT_EQ(result.error(), "Operation not permitted");
    EXPECT_TRUE(fs::exists(locked));
}

TEST(FsReadDirNames, NamesAsTheSystemGivesThem) {
    test::TempDir dir;
    auto empty = fs_read_dir_names(dir.str());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    dir.write_file("b.mkv", "");
    dir.write_file("a/x.mkv", "");
    // This name holds byte 0xFF, which is not valid UTF-8.
    dir.write_file("bad\xFFname", "");
    auto names = fs_read_dir_names(dir.str());
    ASSERT_TRUE(names.ok());
    // The list holds only the folder's own entries, so a appears but a/x.mkv does not. The names
    // come in the system's order, and sorting makes the comparison stable.
    std::sort(names->begin(), names->end());
    // The invalid byte comes back as the UTF-8 replacement character.
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b.mkv", "bad\xEF\xBF\xBDname"}));

    const auto on_file = fs_read_dir_names((dir.path() / "b.mkv").string());
    ASSERT_FALSE(on_file.ok());
    EXPECT_EQ(on_file.error(), "Not a directory");
}

TEST(FileSizeOrZero, MissingAndEmptyBothGiveZero) {
    test::TempDir dir;
    EXPECT_EQ(file_size_or_zero(dir.write_file("five", "12345").string()), 5u);
    EXPECT_EQ(file_size_or_zero(dir.write_file("empty", "").string()), 0u);
    // A missing file gives 0 just like an empty one, so a caller cannot tell the two apart from
    // the result.
    EXPECT_EQ(file_size_or_zero((dir.path() / "missing").string()), 0u);
}

}  // namespace
}  // namespace vornu
