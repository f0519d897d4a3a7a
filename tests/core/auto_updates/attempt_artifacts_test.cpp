/*
 * Tests which names in an update folder count as a download attempt's own artifacts for a module.
 * It also checks that removing them deletes those entries, links included as links, while foreign
 * names, link targets and the folder the node runs from stay. Both tests share the two name lists.
 * The first test classifies the names, and the second builds a folder from them and compares what
 * is left with the foreign names plus the running folder.
 */
#include "core/auto_updates/attempt_artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Names an attempt gives its files, and names it never gives (kept).
const std::vector<std::string> kAttemptNames{
    "Vornu_Node_2.82.01_1767225600000.zip",
    "Vornu_Node_2.82.01_1767225600000.zip.downloading",
    "Vornu_Node_dev_2.82.01_2026_07_01T00_00_00z_1767225600000.zip",
    "Vornu_Node_New_Unzipping_1767225600000",
};
// These are near misses of the attempt forms: other modules, wrong suffixes, a non-numeric or
// empty stamp, a space in the version, or a bare module name.
const std::vector<std::string> kForeignNames{
    "Vornu_Node_Updater_Runtime",
    "updateModuleScript.js",
    "toDelete",
    "update.1767225600000.txt",
    "update.Ab3dE9.tmp",
    "notes.zip",
    "Vornu_Node.zip",
    "Vornu_Server_2.82.01_1767225600000.zip",
    "Vornu_Node_2.82.01_stamp.zip",
    "Vornu_Node_2.82.01_1767225600000.zip.part",
    "Vornu_Node_2.82 01_1767225600000.zip",
    "Vornu_Node_New_Unzipping_",
    "Vornu_Node_New_Unzipping_1767225600000.old",
};

TEST(IsAttemptArtifactName, OnlyTheAttemptsOwnFormsOfItsModule) {
    for (const std::string& name : kAttemptNames)
        EXPECT_TRUE(is_attempt_artifact_name(name, "Vornu_Node")) << name;
    for (const std::string& name : kForeignNames)
        EXPECT_FALSE(is_attempt_artifact_name(name, "Vornu_Node")) << name;
    // An empty module name matches nothing, even a name that has the attempt form.
    EXPECT_FALSE(is_attempt_artifact_name("Vornu_Node_2.82.01_1.zip", ""));
}

TEST(RemoveAttemptArtifacts, RemovesTheAttemptsFilesAndLinksAsThemselvesOnly) {
    test::TempDir dir;
    const fs::path launcher = dir.path() / "update_Vornu_Node";
    for (const std::string& name : kAttemptNames) {
        // Unzipping entries become folders holding a nested file, so removal must handle a
        // non-empty tree; the other names become plain files.
        if (name.find("Unzipping") != std::string::npos)
            dir.write_file("update_Vornu_Node/" + name + "/srcug/vask/Vornu_Node", "unpacked");
        else
            dir.write_file("update_Vornu_Node/" + name, "archive");
    }
    for (const std::string& name : kForeignNames)
        dir.write_file("update_Vornu_Node/" + name, "kept");
    // Links with an attempt's name go as links: what they lead to stays.
    const fs::path outside = dir.write_file("outside/build/file", "not the update's");
    fs::create_directory_symlink(dir.path() / "outside" / "build",
                                 launcher / "Vornu_Node_New_Unzipping_1767225600001");
    fs::create_symlink(dir.path() / "gone", launcher / "Vornu_Node_2.82.01_1767225600001.zip");
    // The folder the node runs from stays, whatever it is called.
    const std::string running = "Vornu_Node_New_Unzipping_1767225600002";
    const fs::path launcherFile =
        dir.write_file("update_Vornu_Node/" + running + "/Vornu_Node", "");

    // The third argument is the running folder, which is kept even though its name has the attempt
    // form.
    ASSERT_TRUE(remove_attempt_artifacts(launcher, "Vornu_Node", launcher / running));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(launcher))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = kForeignNames;
    kept.push_back(running);
    std::sort(kept.begin(), kept.end());
    // Sorting both lists makes the comparison independent of directory iteration order.
    EXPECT_EQ(left, kept);
    EXPECT_EQ(test::read_file(outside), "not the update's");
    EXPECT_TRUE(fs::exists(launcherFile));
}

TEST(RemoveAttemptArtifacts, AMissingFolderHasNone) {
    test::TempDir dir;
    EXPECT_TRUE(remove_attempt_artifacts(dir.path() / "never made", "Vornu_Node", dir.path()));
}

}  // namespace
}  // namespace vornu
