#include "core/cache_file_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>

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
