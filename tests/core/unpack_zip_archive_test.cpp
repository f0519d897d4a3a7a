/*
 * Tests the zip unpacker against archives written on the fly. It covers nested files with no
 * folder entries, how modes are stored, and that a second unpack rewrites only archive files. It
 * also covers refusing entries that would land outside the target, link and special-file entries,
 * links already inside the target, and unreadable or damaged archives. Each test unpacks into
 * box/target inside a temporary directory, so anything written into box or its parent shows an
 * escape. A failing unpack returns a Status with an error text, and one overload also names the
 * failing entry.
 */
#include "core/unpack_zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

using Entry = test::ZipEntry;

void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
    test::write_zip_archive(path, entries);
}

// lstat rather than stat, so a link reports its own mode and not its target's; masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t permissions_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class UnpackZipArchiveTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    // The archive lives beside box, not in it, so it never counts toward box's contents below.
    fs::path archive = dir.path() / "in.zip";
    // The target sits one level down, so escapes to its parent can be seen.
    fs::path target = dir.path() / "box" / "target";
    fs::path outside = dir.path() / "box";
};

TEST_F(UnpackZipArchiveTest, NestedFilesWithoutFolderEntriesAndTheirModes) {
    // "a/b/c.txt" comes with no folder entries, so the unpacker must create a and a/b itself;
    // "empty/" is an explicit directory entry.
    write_archive(archive, {{"a/b/c.txt", "deep"},
                            {"run.sh", "#!/bin/sh\n", S_IFREG | 0777},
                            {"plain.txt", "p", S_IFREG | 0640},
                            {"read-only.txt", "r", S_IFREG | 0444},
                            {"empty/", "", S_IFDIR | 0755, true}});
    ASSERT_TRUE(unpack_zip_archive(archive, target).ok());
    EXPECT_EQ(test::read_file(target / "a" / "b" / "c.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    // Group and world write bits never survive.
    EXPECT_EQ(permissions_of(target / "run.sh"), 0755u);
    EXPECT_EQ(permissions_of(target / "plain.txt"), 0640u);
    // The owner keeps write, so a node not running as root can rewrite it at the next sync.
    EXPECT_EQ(permissions_of(target / "read-only.txt"), 0644u);

    // A second unpack rewrites every file and leaves others alone.
    std::ofstream(target / "a" / "b" / "c.txt") << "changed locally";
    // mine.txt is not in the archive, so the second unpack must leave it untouched.
    dir.write_file("box/target/mine.txt", "kept");
    ASSERT_TRUE(unpack_zip_archive(archive, target).ok());
    EXPECT_EQ(test::read_file(target / "a" / "b" / "c.txt"), "deep");
    EXPECT_EQ(test::read_file(target / "mine.txt"), "kept");
}

TEST_F(UnpackZipArchiveTest, EntriesLeavingTheTargetAreRefused) {
    // Parent steps, absolute paths, drive-letter forms and backslash separators are all refused
    // the same way.
    const std::vector<std::string> hostile{
        "../evil.txt", "/tmp/evil.txt", "a/../../evil.txt", "..",
        "C:/evil.txt", "C:evil.txt",    "..\\evil.txt",     "a\\..\\..\\evil.txt",
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        // Box is cleared on each pass, so a file left by one name cannot hide or fake the result
        // for the next.
        fs::remove_all(outside);
        write_archive(archive, {{"first.txt", "1"}, {name, "evil"}, {"last.txt", "2"}});
        const Status status = unpack_zip_archive(archive, target);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "invalid Zip archive: Invalid file path");
        // Entries before the bad one were written; nothing after it, nothing outside.
        EXPECT_TRUE(fs::exists(target / "first.txt"));
        EXPECT_FALSE(fs::exists(target / "last.txt"));
        EXPECT_FALSE(fs::exists(outside / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
        // Box holds exactly one entry, the target itself, so nothing landed beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

TEST_F(UnpackZipArchiveTest, LinkAndSpecialEntriesAreRefused) {
    struct Case {
        mode_t mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {S_IFLNK | 0777, "invalid Zip archive: Symbolic link entries are not supported"},
        {S_IFCHR | 0644, "invalid Zip archive: Device and special file entries are not supported"},
        {S_IFBLK | 0644, "invalid Zip archive: Device and special file entries are not supported"},
        {S_IFIFO | 0644, "invalid Zip archive: Device and special file entries are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove_all(outside);
        // The entry's content would be the link's destination, one that points out of the target
        // if it were created.
        write_archive(archive, {{"link", "../../etc", c.mode}});
        const Status status = unpack_zip_archive(archive, target);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        // symlink_status finds even a dangling link, so this proves no link was created at all.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
    }
}

TEST_F(UnpackZipArchiveTest, LinksAlreadyInTheTargetAreNotFollowed) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(target);
    dir.write_file("elsewhere/victim.txt", "untouched");

    // A link where the archive has a folder: the unpack stops there.
    fs::create_directory_symlink(elsewhere, target / "sub");
    write_archive(archive, {{"sub/victim.txt", "overwritten"}});
    EXPECT_FALSE(unpack_zip_archive(archive, target).ok());
    EXPECT_EQ(test::read_file(elsewhere / "victim.txt"), "untouched");

    // A link where the archive has a file: the link itself is replaced.
    fs::create_symlink(elsewhere / "victim.txt", target / "file.txt");
    write_archive(archive, {{"file.txt", "new"}});
    ASSERT_TRUE(unpack_zip_archive(archive, target).ok());
    EXPECT_FALSE(fs::is_symlink(target / "file.txt"));
    EXPECT_EQ(test::read_file(target / "file.txt"), "new");
    EXPECT_EQ(test::read_file(elsewhere / "victim.txt"), "untouched");
}

TEST_F(UnpackZipArchiveTest, UnreadableArchivesCreateNothing) {
    // A missing archive yields the system error text, and the target directory is not created
    // first.
    Status status = unpack_zip_archive(dir.path() / "missing.zip", target);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(target));

    // The body of a failed download saved under the archive's name: not a zip at all.
    dir.write_file("in.zip", "<html>Not Found</html>");
    status = unpack_zip_archive(archive, target);
    ASSERT_FALSE(status.ok());
    // rfind with position 0 tests only the prefix, so the reader's own detail after it is not
    // pinned.
    EXPECT_EQ(status.error().rfind("invalid Zip archive: ", 0), 0u) << status.error();
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(UnpackZipArchiveTest, DamagedEntryFailsItsCrcCheck) {
    const std::string content(4096, 'x');
    // The content must appear verbatim in the archive bytes for the find below to succeed, which
    // the ASSERT_NE checks.
    write_archive(archive, {{"data.bin", content, std::nullopt, false, true}});
    // Flip one byte of the stored content inside the archive.
    std::string bytes = test::read_file(archive);
    const size_t at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    // Offset 100 lies inside the 4096 bytes of content, so only entry data changes and the headers
    // stay readable until the CRC check.
    bytes[at + 100] = 'y';
    // Binary mode and trunc rewrite the archive with the same length and only the one byte
    // changed.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

    std::string failed_entry;
    // failed_entry is an out parameter that receives the name of the entry whose check failed.
    const Status status = unpack_zip_archive(archive, target, failed_entry);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "invalid Zip archive: CRC error");
    EXPECT_EQ(failed_entry, "data.bin");
}

}  // namespace
}  // namespace vornu
