#include "node/node_log_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using test::EnvGuard;
using test::TempDir;

const std::string kSmile = "\xF0\x9F\x98\x80";  // one code point, four bytes
const std::string kEAcute = "\xC3\xA9";         // one code point, two bytes
const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST(ReadLogTail, MissingOrEmptyFileGivesEmptyText) {
    TempDir tmp;
    EXPECT_EQ(read_log_tail(tmp.path() / "absent.txt", 10), "");
    EXPECT_EQ(read_log_tail(tmp.write_file("empty.txt", ""), 10), "");
    // A folder where the file is expected reads as nothing too.
    EXPECT_EQ(read_log_tail(tmp.path(), 10), "");
}

TEST(ReadLogTail, CountsCodePointsNotBytes) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::string content;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short text whole", "abc\n", 10, "abc\n"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"ascii tail", "0123456789", 4, "6789"},
        {"multibyte counts once", "x" + repeat(kSmile, 3) + kEAcute, 3, kSmile + kSmile + kEAcute},
        // The byte window starts inside a four-byte character; the tail is
        // still made of whole characters.
        {"cut inside a character", repeat(kSmile, 10), 5, repeat(kSmile, 5)},
        {"cut inside a two-byte character", "a" + repeat(kEAcute, 20), 6, repeat(kEAcute, 6)},
        {"invalid byte in the tail",
         "ab\xFF"
         "cd",
         4, "b" + kReplacement + "cd"},
        {"invalid byte before the tail", "\xFF" + repeat("z", 50), 10, repeat("z", 10)},
    };
    for (const auto& c : cases) {
        const auto file = tmp.write_file(c.name + ".txt", c.content);
        EXPECT_EQ(read_log_tail(file, c.max), c.expected) << c.name;
    }
}

TEST(ReadLogTail, LogOf150000CharactersGivesItsLast100000) {
    TempDir tmp;
    // 50000 leading characters that must not appear, then 100000 characters
    // mixing one- and four-byte code points.
    const std::string head = repeat("h", 50000);
    const std::string tail = repeat("t" + kSmile, 50000);
    const auto file = tmp.write_file("log.txt", head + tail);
    EXPECT_EQ(read_log_tail(file, NODE_LOG_TAIL_CHARS), tail);
}

TEST(ReadLogTail, LargeLogReadsOnlyItsEnd) {
    TempDir tmp;
    // 20 MB of log before the tail; the result is the tail alone.
    std::string content(20u << 20, 'o');
    content += repeat("n", 100);
    const auto file = tmp.write_file("big.txt", content);
    EXPECT_EQ(read_log_tail(file, 100), repeat("n", 100));
}

TEST(ReadLogTail, SparseLogOf64GiBIsReadFromItsEndOnly) {
    // Reading the whole file would need 64 GiB of memory; the tail needs a
    // few bytes.
    TempDir tmp;
    const auto file = tmp.path() / "sparse.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t hole = off_t{64} << 30;
    if (::ftruncate(fd, hole) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    const std::string end = "last line\n";
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), hole), static_cast<ssize_t>(end.size()));
    ::close(fd);
    EXPECT_EQ(read_log_tail(file, end.size()), end);
}

TEST(ReadNodeLogTail, ReadsTheCurrentLogFileOnly) {
    EnvGuard env;
    TempDir tmp;
    env.set("rootDataPath", tmp.str());
    tmp.write_file("logs/Vornu_Node_Log.txt.1", "older lines\n");
    tmp.write_file("logs/Vornu_Node_Log.txt.2", "oldest lines\n");
    tmp.write_file("logs/Vornu_Node_Log.txt", "current line\n");
    EXPECT_EQ(read_node_log_tail(), "current line\n");
}

TEST(ReadNodeLogTail, NoLogYetGivesEmptyText) {
    EnvGuard env;
    TempDir tmp;
    env.set("rootDataPath", tmp.str());
    EXPECT_EQ(read_node_log_tail(), "");
}

}  // namespace
}  // namespace vornu
