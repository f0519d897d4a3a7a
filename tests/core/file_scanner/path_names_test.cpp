/*
 * Tests the two name helpers on a path's final part. The extension is lowercased in ASCII letters
 * only and is empty when it is not valid UTF-8, and a backslash separates nothing. A name with no
 * extension, including a dot-file, gives an empty name as well.
 */
#include "core/file_scanner/path_names.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(PathNames, ExtensionAndNameWithoutExtension) {
    struct Case {
        const char* path;
        const char* extension;
        const char* name;
    };
    // A trailing "/" or "/." takes the extension from the last folder's name but gives an empty
    // name.
    const Case cases[] = {
        {"/media/Movie.MKV", "mkv", "Movie"},
        {"/media/show.s01e01.mkv", "mkv", "show.s01e01"},
        {"/media/archive.tar.GZ", "gz", "archive.tar"},
        {"/media/README", "", ""},
        {"/media/noext", "", ""},
        {"/media/.hidden", "", ""},
        {"/media/name.", "", "name"},
        {"/media/..", "", "."},
        {"/media/dir.D/", "d", ""},
        {"/media/b.X/.", "x", ""},
        {"C:\\media\\a.mkv", "mkv", "C:\\media\\a"},
        {"a.ÄB", "Äb", "a"},
        {"/media/x.m\xffv", "", "x"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(file_name_without_extension(c.path), c.name) << c.path;
    }
}

}  // namespace
}  // namespace vornu
