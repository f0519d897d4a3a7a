/*
 * Tests get_all_files_in_dir, which walks a folder depth first. It lists every entry that is not a
 * folder, including links of any kind. Each path joins the folder string as given with the name as
 * read. The expected lists are built from fs_read_dir_names, so they follow the system's entry
 * order rather than a sorted one. Optional arguments seed the list, and a yield callback is called
 * as entries are read.
 */
#include "core/get_all_files_in_dir.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/fs_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The order of a folder's entries is the system's; the listing follows it.
std::vector<std::string> names_in(const fs::path& dir) {
    // Names of a folder's entries, in the order the system gives them.
    return *fs_read_dir_names(dir.string());
}

TEST(GetAllFilesInDir, MissingOrEmptyGivesNothingAndLogsNothing) {
    test::TempDir dir;
    test::LogCapture log;
    // Neither an empty folder nor a missing one is an error: both give an empty list and write no
    // log line.
    EXPECT_TRUE(get_all_files_in_dir(dir.str(), log.logger()).empty());
    EXPECT_TRUE(get_all_files_in_dir(dir.str() + "/missing", log.logger()).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(GetAllFilesInDir, DepthFirstInDirectoryOrder) {
    test::TempDir dir;
    test::LogCapture log;
    dir.write_file("a.mkv", "");
    dir.write_file("s/b.mkv", "");
    dir.write_file("z.mkv", "");
    std::vector<std::string> expected;
    // The walk uses the root string exactly as passed, so the expected paths are built from the
    // same canonical string.
    const std::string root = fs::canonical(dir.path()).string();
    for (const auto& name : names_in(dir.path())) {
        // Taking each name in system order and putting s's one file in s's place gives the
        // depth-first order.
        expected.push_back(name == "s" ? root + "/s/b.mkv" : root + "/" + name);
    }
    const auto files = get_all_files_in_dir(root, log.logger());
    EXPECT_EQ(files, expected);

    // The list handed in is appended to.
    const auto more = get_all_files_in_dir(root + "/s", {"first"}, log.logger());
    EXPECT_EQ(more, (std::vector<std::string>{"first", root + "/s/b.mkv"}));
}

TEST(GetAllFilesInDir, LinksAreListedNotFollowed) {
    test::TempDir dir;
    test::TempDir outside;
    test::LogCapture log;
    outside.write_file("private/secret.mkv", "");
    dir.write_file("real/in.mkv", "");
    fs::create_directory_symlink(outside.path(), dir.path() / "out_link");
    fs::create_directory_symlink(dir.path(), dir.path() / "real" / "loop");
    fs::create_symlink(dir.path() / "real" / "in.mkv", dir.path() / "file_link");
    fs::create_symlink(dir.path() / "gone", dir.path() / "broken");

    // Links are entries, not folders. out_link is not entered, so nothing from outside appears.
    // real/loop points back at the root, yet the walk does not repeat.
    auto files = get_all_files_in_dir(dir.str(), log.logger());
    std::sort(files.begin(), files.end());
    const std::string root = dir.str();
    EXPECT_EQ(files,
              (std::vector<std::string>{root + "/broken", root + "/file_link", root + "/out_link",
                                        root + "/real/in.mkv", root + "/real/loop"}));
    EXPECT_TRUE(log.lines().empty());

    // The start itself may be a link: it is read.
    auto through = get_all_files_in_dir(root + "/out_link", log.logger());
    // Entering through out_link, the listed path keeps the link in it rather than the outside
    // folder's real path.
    EXPECT_EQ(through, (std::vector<std::string>{root + "/out_link/private/secret.mkv"}));
}

// A listed path is the folder as given, "/", and the name as the disk holds
// it: "\", "..", a doubled "/" or invalid UTF-8 are never reinterpreted, so
// the path names the listed file and no other.
TEST(GetAllFilesInDir, ListedPathsAreTheNamesByteForByteNotNormalised) {
    test::TempDir dir;
    test::LogCapture log;
    // Names that look like relative steps, names with backslashes, a newline and an invalid byte
    // all stay as they are on disk.
    const std::vector<std::string> names = {R"(x\..\..\victim.mkv)", "a\\b",   "...", "new\nline",
                                            "bad\xff.mkv",           "dots.. "};
    for (const auto& name : names)
        dir.write_file("s/" + name, "");
    // The doubled "/" in the start is kept in every listed path.
    auto files = get_all_files_in_dir(dir.str() + "//s", log.logger());
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const auto& name : names)
        expected.push_back(dir.str() + "//s/" + name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    for (const auto& file : files)
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
}

TEST(GetAllFilesInDir, YieldsEveryHundredEntries) {
    test::TempDir dir;
    test::LogCapture log;
    for (int i = 0; i < 250; ++i)
        dir.write_file("f" + std::to_string(i), "");
    int yields = 0;
    // With 250 entries the yield callback is called 3 times; the empty braces are the starting
    // list.
    const auto files = get_all_files_in_dir(dir.str(), {}, log.logger(), [&] { ++yields; });
    EXPECT_EQ(files.size(), 250u);
    EXPECT_EQ(yields, 3);
}

}  // namespace
}  // namespace vornu
