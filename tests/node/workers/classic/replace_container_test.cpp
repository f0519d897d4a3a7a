/*
 * Checks replace_container against a table of paths: the text after the last dot of the file name
 * gives way to the container, whose dots are dropped, so '..m.k.v' gives '.mkv'. A file name
 * without a dot gets the container appended.
 */
#include "node/workers/classic/replace_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(ReplaceContainer, SwapsTheTextAfterTheLastDotOfTheFileName) {
    struct Case {
        std::string path;
        std::string container;
        std::string expected;
    };
    // Only the file name is searched for a dot, with either slash as separator, so 'dir.x' stays;
    // an empty path yields just '.mp4'.
    const std::vector<Case> cases = {
        {"/cache/Film.2020-VornuCacheFile-AbC1234.mkv", ".mp4",
         "/cache/Film.2020-VornuCacheFile-AbC1234.mp4"},
        {"/cache/a.b.c", "mkv", "/cache/a.b.mkv"},
        {"/cache/a.b.c", ".mkv", "/cache/a.b.mkv"},
        {"/cache/a.", "mkv", "/cache/a.mkv"},
        {"/cache/a.mp4", "..m.k.v", "/cache/a.mkv"},
        // No dot in the file name: the container is appended, a dotted folder kept.
        {"/media/dir.x/file", ".mkv", "/media/dir.x/file.mkv"},
        {"C:\\media\\dir.x\\file", "mkv", "C:\\media\\dir.x\\file.mkv"},
        {"noext", "mp4", "noext.mp4"},
        {"", "mp4", ".mp4"},
    };
    // Streaming the path and container into the failure names the row that broke.
    for (const Case& c : cases)
        EXPECT_EQ(replace_container(c.path, c.container), c.expected)
            << c.path << " " << c.container;
}

}  // namespace
}  // namespace vornu
