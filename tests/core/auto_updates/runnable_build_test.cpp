/*
 * Tests check_build_can_run, which requires the launcher, the node binary and the script runtime
 * each to be an executable regular file inside the build tree. Each case builds a fresh complete
 * tree, spoils one part, and expects either success or an error naming the part and its full path.
 */
#include "core/auto_updates/runnable_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// A build with its three executables, spoilt by `spoil`.
fs::path build(const test::TempDir& dir, const std::function<void(const fs::path&)>& spoil) {
    const fs::path tree = dir.path() / "Vornu_Node_New_Unzipping_1";
    for (const char* part : {"Vornu_Node", "srcug/vask/Vornu_Node", "runtime/Vornu_Node_Runtime"}) {
        // Every part starts as a 0755 file, so a case can fail only through its own spoiling.
        fs::permissions(dir.write_file(std::string("Vornu_Node_New_Unzipping_1/") + part, "#!"),
                        fs::perms(0755));
    }
    spoil(tree);
    return tree;
}

TEST(CheckBuildCanRun, EachPartMustBeTheBuildsOwnExecutableFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string error;  // relative to the tree; empty: the build can run
    };
    // Copies the runtime to a sibling folder outside the tree, so a link to it resolves to a real
    // executable yet still leaves the build.
    const auto outside = [](const fs::path& tree) {
        const fs::path elsewhere = tree.parent_path() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::copy_file(tree / "runtime" / "Vornu_Node_Runtime", elsewhere / "Vornu_Node_Runtime");
        return elsewhere;
    };
    const Case cases[] = {
        {"complete", [](const fs::path&) {}, ""},
        {"no launcher", [](const fs::path& t) { fs::remove(t / "Vornu_Node"); },
         "launcher: /Vornu_Node"},
        {"no node binary", [](const fs::path& t) { fs::remove(t / "srcug/vask/Vornu_Node"); },
         "node binary: /srcug/vask/Vornu_Node"},
        {"node binary not executable",
         [](const fs::path& t) { fs::permissions(t / "srcug/vask/Vornu_Node", fs::perms(0644)); },
         "node binary: /srcug/vask/Vornu_Node"},
        {"node binary a folder",
         [](const fs::path& t) {
             // A folder with execute bits shows that the mode alone is not enough; the part must
             // be a file.
             fs::remove(t / "srcug/vask/Vornu_Node");
             fs::create_directories(t / "srcug/vask/Vornu_Node");
             fs::permissions(t / "srcug/vask/Vornu_Node", fs::perms(0755));
         },
         "node binary: /srcug/vask/Vornu_Node"},
        {"no runtime", [](const fs::path& t) { fs::remove(t / "runtime/Vornu_Node_Runtime"); },
         "script runtime: /runtime/Vornu_Node_Runtime"},
        {"runtime a link out of the tree",
         [&](const fs::path& t) {
             const fs::path elsewhere = outside(t);
             fs::remove(t / "runtime/Vornu_Node_Runtime");
             fs::create_symlink(elsewhere / "Vornu_Node_Runtime", t / "runtime/Vornu_Node_Runtime");
         },
         "script runtime: /runtime/Vornu_Node_Runtime"},
        {"runtime folder a link out of the tree",
         [&](const fs::path& t) {
             const fs::path elsewhere = outside(t);
             fs::remove_all(t / "runtime");
             // With the whole runtime folder replaced by a link, the path still names the tree but
             // resolves outside it.
             fs::create_directory_symlink(elsewhere, t / "runtime");
         },
         "script runtime: /runtime/Vornu_Node_Runtime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path tree = build(dir, c.spoil);
        const Status checked = check_build_can_run(tree, "Vornu_Node");
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked.ok());
        // The expected text is split at its colon so the tree's path goes between the part's name
        // and its relative path, e.g. "node binary: <tree>/srcug/vask/Vornu_Node".
        const size_t colon = c.error.find(": ");
        EXPECT_EQ(checked.error(), "The new build has no executable " + c.error.substr(0, colon) +
                                       ": " + tree.string() + c.error.substr(colon + 2));
    }
}

}  // namespace
}  // namespace vornu
