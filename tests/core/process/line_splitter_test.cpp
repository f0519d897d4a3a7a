/*
 * Checks that LineSplitter joins chunks into lines cut at each newline and hands each line,
 * without its newline, to the callback. Only the newline is dropped, so a carriage return stays,
 * and finish() hands over a last line that lacks one.
 */
#include "core/process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(LineSplitter, LinesCutAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"ab", "c\nd", "e\n"}, {"abc", "de"}},
        {{"x\n\n", "\ny"}, {"x", "", "", "y"}},  // last line without "\n" comes at finish
        {{"crlf\r\n"}, {"crlf\r"}},
        {{"", "\n"}, {""}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
        for (const auto& chunk : c.chunks)
            splitter.feed(chunk);
        splitter.finish();
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace vornu
