#include "core/auto_updates/running_app_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The application folder <tmp>/real/exec/Vornu_Node_New, reached also
// through the link <tmp>/linked -> <tmp>/real.
TEST(PathHolds, TheFolderAndEveryFolderAboveItByNameOrOnDisk) {
    test::TempDir dir;
    const fs::path app = dir.path() / "real" / "exec" / "Vornu_Node_New";
    fs::create_directories(app / "srcug");
    fs::create_directories(dir.path() / "real" / "exec" / "Vornu_Node");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    fs::create_directory_symlink(app, dir.path() / "real" / "exec" / "link-to-app");
    struct Case {
        std::string path;  // below the temporary folder
        bool holds;
    };
    const Case cases[] = {
        {"real/exec/Vornu_Node_New", true},
        {"real/exec/Vornu_Node_New/", true},
        {"real/exec/./Vornu_Node/../Vornu_Node_New", true},
        {"real/exec", true},
        {"real", true},
        {"linked/exec/Vornu_Node_New", true},  // another spelling of the same folder
        {"linked/exec", true},
        {"real/exec/Vornu_Node", false},  // a sibling sharing the name's start
        {"real/exec/Vornu_Node_New/srcug", false},
        {"real/exec/Vornu_Node_New.partial", false},
        {"real/exec/link-to-app", false},  // removed as a link, its target stays
        {"elsewhere", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_holds(dir.path() / c.path, app), c.holds);
    }
    EXPECT_FALSE(path_holds(dir.path(), fs::path()));
    EXPECT_FALSE(path_holds(fs::path(), app));
}

}  // namespace
}  // namespace vornu
