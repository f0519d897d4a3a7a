/*
 * Tests the auto-update file helpers: hashing, with a random substitute for unreadable files, and
 * comparing two files by hash. It also covers probing and removing paths without following
 * dangling links, copying a file only when its content differs, and case-insensitive search over
 * ASCII letters. Each test works in its own temporary folder and captures the log, so it can check
 * which failures are logged and which only come back as a Status.
 */
#include "core/auto_updates/auto_update_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The digest hash_file is expected to give for an empty file.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uses lstat rather than stat, so when the path is a link the inode is the link's own; an
// unchanged inode shows the file was not rewritten.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(HashFile, DigestOfAFileAndASubstituteForAnUnreadableOne) {
    test::TempDir dir;
    test::LogCapture log;
    EXPECT_EQ(hash_file(dir.write_file("empty", ""), log.logger()), kEmptyDigest);
    EXPECT_TRUE(log.lines().empty());

    const std::string missing = hash_file(dir.path() / "missing", log.logger());
    // An unreadable file yields six alphanumeric characters instead of a digest, and one error
    // line is logged.
    EXPECT_EQ(missing.size(), 6u);
    for (const char c : missing)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << missing;
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR [AutoUpdate] Error reading file for hash check: No such file "
                               "or directory"});
    // Two unreadable files practically never compare equal.
    EXPECT_NE(hash_file(dir.path(), log.logger()), hash_file(dir.path(), log.logger()));
}

TEST(AssertFilesMatch, MissingAndDifferingFilesWithBothPathsNamed) {
    test::TempDir dir;
    test::LogCapture log;
    const fs::path a = dir.write_file("a", "same");
    const fs::path b = dir.write_file("b", "same");
    const fs::path c = dir.write_file("c", "other");
    const fs::path missing = dir.path() / "missing";
    const std::string root = dir.str();

    EXPECT_TRUE(assert_files_match(a, b, log.logger()).ok());
    // A missing file on either side gives the same message, naming both paths in call order.
    for (const auto& [first, second] : {std::pair{missing, a}, std::pair{a, missing}}) {
        const Status result = assert_files_match(first, second, log.logger());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  "One or both paths do not exist: " + first.string() + ", " + second.string());
    }
    const Status differ = assert_files_match(a, c, log.logger());
    ASSERT_FALSE(differ.ok());
    EXPECT_EQ(differ.error(), "File hashes do not match: " + root + "/a, " + root + "/c");
    // Missing and differing files are reported only through the Status and add nothing to the log.
    EXPECT_TRUE(log.lines().empty());
}

TEST(PathProbes, ADanglingLinkCountsAsAbsentAndIsLeftInPlace) {
    test::TempDir dir;
    const fs::path link = dir.path() / "link";
    fs::create_symlink(dir.path() / "gone", link);
    const Status exists = assert_path_exists(link);
    ASSERT_FALSE(exists.ok());
    EXPECT_EQ(exists.error(), "Path should exist: " + link.string());
    // A dangling link counts as absent, so removing it does nothing and the link itself stays.
    EXPECT_TRUE(assert_path_not_exists(link).ok());
    EXPECT_TRUE(remove_path_if_exists(link).ok());
    EXPECT_TRUE(fs::is_symlink(link));

    // A folder goes with its contents; a second removal finds nothing to do.
    dir.write_file("tree/a/b.txt", "x");
    EXPECT_TRUE(remove_path_if_exists(dir.path() / "tree").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_TRUE(remove_path_if_exists(dir.path() / "tree").ok());
    const Status gone = assert_path_not_exists(dir.path());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Path should not exist: " + dir.str());
}

class CopyFileIfChanged : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
    // Fields initialise in declaration order, so dir exists before source is written into it; the
    // destination's folders are not created here.
    fs::path source = dir.write_file("source/runtime", "#!/bin/sh\nexec node \"$@\"\n");
    fs::path destination = dir.path() / "launcher" / "deep" / "copy";

    // No temporary "update." file is left beside the destination.
    void expect_no_leftovers() {
        for (const auto& entry : fs::directory_iterator(destination.parent_path()))
            EXPECT_EQ(entry.path(), destination) << entry.path();
    }
};

TEST_F(CopyFileIfChanged, CreatesFoldersAndLeavesAnIdenticalCopyUntouched) {
    // A non-default mode checks that permission bits are carried over to the copy.
    fs::permissions(source, fs::perms(0750));
    ASSERT_TRUE(copy_file_if_changed(source, destination, log.logger()).ok());
    EXPECT_EQ(test::read_file(destination), test::read_file(source));
    EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0750));
    const ino_t before = inode_of(destination);

    ASSERT_TRUE(copy_file_if_changed(source, destination, log.logger()).ok());
    EXPECT_EQ(inode_of(destination), before);
    // Source and destination the same file: nothing to write either.
    ASSERT_TRUE(copy_file_if_changed(source, source, log.logger()).ok());
    EXPECT_EQ(test::read_file(source), "#!/bin/sh\nexec node \"$@\"\n");
    expect_no_leftovers();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CopyFileIfChanged, ReplacesADifferingFileOrAFolderInTheWay) {
    dir.write_file("launcher/deep/copy", "old runtime");
    ASSERT_TRUE(copy_file_if_changed(source, destination, log.logger()).ok());
    EXPECT_EQ(test::read_file(destination), test::read_file(source));
    expect_no_leftovers();

    fs::remove(destination);
    // A folder now stands where the file goes, and the copy must replace it with a regular file.
    dir.write_file("launcher/deep/copy/inside", "x");
    ASSERT_TRUE(copy_file_if_changed(source, destination, log.logger()).ok());
    EXPECT_TRUE(fs::is_regular_file(destination));
    EXPECT_EQ(test::read_file(destination), test::read_file(source));
    expect_no_leftovers();
}

TEST_F(CopyFileIfChanged, AMissingSourceFailsAndKeepsTheDestination) {
    dir.write_file("launcher/deep/copy", "the only launcher left");
    const Status result = copy_file_if_changed(dir.path() / "nothing", destination, log.logger());
    ASSERT_FALSE(result.ok());
    // The error text is the system's own message for the missing source.
    EXPECT_EQ(result.error(), "No such file or directory");
    EXPECT_EQ(test::read_file(destination), "the only launcher left");
    // A folder as source also fails, and in neither case is the existing destination touched or a
    // temporary file left behind.
    const Status folder = copy_file_if_changed(dir.path() / "source", destination, log.logger());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(test::read_file(destination), "the only launcher left");
    expect_no_leftovers();
}

TEST(ContainsIgnoreAsciiCase, AsciiLettersOnlyAndInvalidBytesReplaced) {
    struct Case {
        std::string bytes;
        std::string needle;
        bool found;
    };
    // Each case gives haystack bytes, a needle and the expected result. An empty needle is found
    // in any haystack, and invalid bytes before the match do not stop the search.
    const Case cases[] = {
        {"vornu.service - Vornu", ".SERVICE", true},
        {"VORNU.SERVICE", ".service", true},
        {"", "", true},
        {"anything", "", true},
        {"\xff\xfe then .service", ".service", true},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", false},  // non-ASCII letters match exactly
        {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89", true},
        {"servic", "service", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes + " / " + c.needle);
        EXPECT_EQ(contains_ignore_ascii_case(c.bytes, c.needle), c.found);
    }
}

}  // namespace
}  // namespace vornu
