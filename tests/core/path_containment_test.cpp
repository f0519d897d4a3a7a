/*
 * Tests the two cache containment checks: lexically_inside_cache compares components after
 * resolving dots without touching the disk, and resolved_inside_cache follows links on both the
 * path and the cache folder, on real files made in a temporary folder.
 */
#include "core/path_containment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

TEST(PathContainment, PathsAreComparedByComponentsAfterDotsAreResolved) {
    struct Case {
        const char* path;
        const char* cache;
        bool inside;
    };
    // Comparison is by whole components and case-sensitive, so "/cache2" and "/cach" fail; the
    // cache itself counts as inside, while a relative path or an empty cache never does.
    const Case cases[] = {
        {"/cache/a.mkv", "/cache", true},
        {"/cache/a.mkv", "/cache/", true},
        {"/cache//sub/./a.mkv", "/cache", true},
        {"/cache/sub/../a.mkv", "/cache", true},
        {"/cache", "/cache", true},
        {"/cache/../etc/passwd", "/cache", false},
        {"/cache/sub/../../x", "/cache", false},
        {"/cache2/a.mkv", "/cache", false},
        {"/Cache/a.mkv", "/cache", false},
        {"/cach", "/cache", false},
        {"cache/a.mkv", "/cache", false},
        {"/cache/a.mkv", "", false},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexically_inside_cache(c.path, c.cache), c.inside) << c.path << " in " << c.cache;
}

TEST(PathContainment, LinksMustStayInsideOnceResolved) {
    test::TempDir tmp;
    tmp.write_file("cache/in.txt", "in");
    tmp.write_file("out/secret.txt", "out");
    namespace fs = std::filesystem;
    fs::create_symlink(tmp.path() / "cache/in.txt", tmp.path() / "cache/inner-link");
    fs::create_symlink(tmp.path() / "out/secret.txt", tmp.path() / "cache/outer-link");
    // A linked cache folder is read through its link.
    fs::create_directory_symlink(tmp.path() / "cache", tmp.path() / "cache-link");
    const std::string cache = (tmp.path() / "cache").string();
    const std::string root = tmp.path().string();
    EXPECT_TRUE(resolved_inside_cache(cache + "/in.txt", cache));
    EXPECT_TRUE(resolved_inside_cache(cache + "/inner-link", cache));
    EXPECT_FALSE(resolved_inside_cache(cache + "/outer-link", cache));
    // A path that does not exist cannot be resolved, so it counts as outside.
    EXPECT_FALSE(resolved_inside_cache(cache + "/missing", cache));
    // The cache given through a link is resolved too, so files reached through the link count as
    // inside.
    EXPECT_TRUE(resolved_inside_cache(root + "/cache-link/in.txt", root + "/cache-link"));
    EXPECT_FALSE(resolved_inside_cache(root + "/cache-link/outer-link", root + "/cache-link"));
}

}  // namespace
}  // namespace vornu
