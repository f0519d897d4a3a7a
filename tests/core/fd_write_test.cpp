/*
 * Checks the whole-file write and read helpers: a payload larger than one buffer survives a round
 * trip, an empty write truncates the file, failures carry the system's error text, and a symbolic
 * link at the destination is refused.
 */
#include "core/fd_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

TEST(WholeFile, ReadsBackWhatWasWrittenPastOneBuffer) {
    test::TempDir dir;
    const std::string path = (dir.path() / "big.bin").string();
    // Each byte is i*7 cut to a char, so the data holds zero bytes and its pattern repeats only
    // every 256 bytes; a read that stopped at a zero byte or lost a chunk would not compare equal.
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(write_file_no_follow(path, data).ok());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, data);
    // Writing an empty string over the 200000 bytes must leave an empty file, not the old
    // contents.
    ASSERT_TRUE(write_file_no_follow(path, "").ok());
    EXPECT_EQ(read_whole_file(path).value(), "");
}

TEST(WholeFile, FailuresCarryTheSystemsText) {
    test::TempDir dir;
    auto missing = read_whole_file((dir.path() / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    EXPECT_FALSE(read_whole_file(dir.path().string()).ok()) << "a folder is not a file";
    // A link at the path is refused for writing, and its target stays as it was.
    const auto target = dir.path() / "target";
    ASSERT_TRUE(write_file_no_follow(target.string(), "kept").ok());
    std::filesystem::create_symlink(target, dir.path() / "link");
    EXPECT_FALSE(write_file_no_follow((dir.path() / "link").string(), "changed").ok());
    EXPECT_EQ(read_whole_file(target.string()).value(), "kept");
}

}  // namespace
}  // namespace vornu
