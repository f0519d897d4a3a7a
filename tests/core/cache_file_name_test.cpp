#include "core/cache_file_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>

#include "core/utf8.h"
#include "tests/support/long_names.h"

namespace vornu {
namespace {

TEST(ContainerFromPath, TextAfterTheLastDotOfTheLastSegment) {
    struct Case {
        std::string path;
        std::string container;
    };
    const Case cases[] = {
        {"C:\\media\\Film.2020.mkv", "mkv"},
        {"/media/noext", "mp4"},
        {"/media/dir.x/file", "mp4"},
        {"C:\\media.x\\file", "mp4"},
        {"/media/file.", ""},
        {"/media/.hidden", "hidden"},
        {"Film.MP4", "MP4"},
        {"", "mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(container_from_path(c.path), c.container) << c.path;
    }
}

TEST(MakeCacheFileName, MarkerAndAFreshSuffix) {
    const std::string suffix = "[A-Za-z0-9]{7}";
    struct Case {
        std::string file;
        std::string cache;
        std::string container;
        std::string pattern;  // the name with `suffix` where the suffix goes
    };
    const Case cases[] = {
        {"/media/Film.2020.mkv", "/cache/work", "mkv",
         R"(/cache/work/Film\.2020-VornuCacheFile-S\.mkv)"},
        {"/media/Film.2020.mkv", "/cache/work", ".mp4",
         R"(/cache/work/Film\.2020-VornuCacheFile-S\.mp4)"},
        {"/media/noext", "/cache/", "m.k.v", R"(/cache/noext-VornuCacheFile-S\.mkv)"},
        // the marker keeps the file in its own folder, whatever cache is passed
        {"/cache/work/Film-VornuCacheFile-AbC1234.mkv", "/elsewhere", "mp4",
         R"(/cache/work/Film-VornuCacheFile-S\.mp4)"},
        {"/w/Film-VornuCacheFile-AbC1234.part.mkv", "/elsewhere", "mkv",
         R"(/w/Film-VornuCacheFile-AbC1234\.S\.mkv)"},
        {"/w/Film-VornuCacheFile-noext", "/elsewhere", "mkv", R"(/w/Film-VornuCacheFile-S\.mkv)"},
        // only the first marker counts
        {"/w/A-VornuCacheFile-x-VornuCacheFile-y.a.b", "/c", "mkv",
         R"(/w/A-VornuCacheFile-x-VornuCacheFile-y\.S\.mkv)"},
        // no "/": the stem is the whole path up to its last dot, joined as is
        {"C:\\media\\Film.mkv", "/cache", "mkv", R"(/cache/C:/media/Film-VornuCacheFile-S\.mkv)"},
    };
    for (const auto& c : cases) {
        std::string pattern = c.pattern;
        pattern.replace(pattern.find('S'), 1, suffix);
        const std::string name = make_cache_file_name(c.file, c.cache, c.container);
        EXPECT_TRUE(std::regex_match(name, std::regex(pattern))) << c.file << " -> " << name;
    }
}

// The name must leave room for what the node appends to a working file, up
// to "{name}.temp.vornu", within the 255 bytes a file name may have.
TEST(MakeCacheFileName, ALongSourceNameIsCutToFitTheFileNameLimitAtACharacterBoundary) {
    const std::string suffix = "[A-Za-z0-9]{7}";
    struct Case {
        size_t bytes;           // of the source's file name
        std::string character;  // its stem is made of
        bool marked;            // the source already carries a marker
        size_t kept;            // bytes of the source's stem that stay
    };
    const Case cases[] = {
        {200, "x", false, 196},   // fits whole
        {228, "x", false, 217},   // would fit 255 bytes, but not with ".temp.vornu"
        {240, "x", false, 217},   //
        {255, "x", false, 217},   //
        {200, "日", false, 196},  // fits whole
        {228, "é", false, 216},   // a cut at 217 bytes would split a character
        {240, "日", false, 215},  // likewise
        {255, "😀", false, 215},   // likewise
        {255, "x", true, 217},    // the stem before the marker is cut
    };
    for (const auto& c : cases) {
        const std::string name = c.marked ? test::name_of_bytes(c.bytes - 27, "", c.character) +
                                                "-VornuCacheFile-AbC1234.mkv"
                                          : test::name_of_bytes(c.bytes, ".mkv", c.character);
        ASSERT_EQ(name.size(), c.bytes);
        const std::string folder = c.marked ? "/cache/work/" : "/media/";
        const std::string made = make_cache_file_name(folder + name, "/cache/work", "mkv");
        SCOPED_TRACE(made);
        ASSERT_TRUE(made.starts_with("/cache/work/"));
        const std::string made_name = made.substr(std::string("/cache/work/").size());
        EXPECT_LE(made_name.size() + std::string(".temp.vornu").size(), 255u);
        EXPECT_TRUE(is_valid_utf8(made_name));
        EXPECT_EQ(made_name.substr(0, c.kept), name.substr(0, c.kept));
        EXPECT_TRUE(std::regex_match(made_name.substr(c.kept),
                                     std::regex("-VornuCacheFile-" + suffix + "\\.mkv")));
    }
}

TEST(MakeCacheFileName, SuffixDrawsFromAllSixtyTwoLettersAndDigits) {
    std::set<char> seen;
    std::set<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        const std::string suffix = random_cache_suffix();
        ASSERT_EQ(suffix.size(), 7u);
        seen.insert(suffix.begin(), suffix.end());
        names.insert(make_cache_file_name("/m/a.mkv", "/c", "mkv"));
    }
    // 14,000 draws leave none of the 62 characters out but by a vanishing chance.
    EXPECT_EQ(seen.size(), 62u);
    for (char c : seen)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(names.size(), 2000u);
}

}  // namespace
}  // namespace vornu
