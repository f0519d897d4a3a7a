// Where the run loop finds a flow plugin's script: the stored category when
// the file is there, else the first category holding it, else the flat
// folder; names that are not plain folder names are never joined.
#include "node/workers/flows/flow_plugin_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

TEST(FlowPluginFile, TheScriptIsFoundInTheStoredCategoryFirstAndOnlyInsideThePluginsFolder) {
    test::TempDir dir;
    const fs::path plugins = dir.path() / "plugins";
    const fs::path community = plugins / "FlowPlugins/CommunityFlowPlugins";
    const fs::path local = plugins / "FlowPlugins/LocalFlowPlugins";
    const auto script = [](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "index.js") << "module.exports = {};\n";
        return folder / "index.js";
    };
    const fs::path in_video = script(community / "video/p/1.0.0");
    const fs::path in_audio = script(community / "audio/p/1.0.0");
    const fs::path flat = script(community / "flat/2.0.0");
    const fs::path local_flat = script(local / "p/1.0.0");
    script(dir.path() / "outside/p/1.0.0");
    // Adds an empty p folder beside the categories, so the fallback search over the repository
    // meets a directory that holds no script for p.
    fs::create_directories(community / "p");  // a plugin folder is no category

    struct Case {
        const char* name;
        Json state;
        std::string found;  // empty: the error
        std::string error;
    };
    // Here found is the expected path, an empty string when an error is expected, or "either" when
    // any category holding the script will do. Names are trimmed before use. Names with dot-dot
    // parts or slashes are refused instead of joined, and the error quotes them as given, under
    // the repository name.
    const Case cases[] = {
        {"stored category",
         {{"pluginName", "p"}, {"version", "1.0.0"}, {"categoryFolder", "audio"}},
         in_audio.string(),
         ""},
        {"blanks around the names",
         {{"pluginName", " p "}, {"version", "1.0.0\t"}, {"categoryFolder", " audio "}},
         in_audio.string(),
         ""},
        {"stored category moved away",
         {{"pluginName", "p"}, {"version", "1.0.0"}, {"categoryFolder", "gone"}},
         "either",
         ""},
        {"a category outside",
         {{"pluginName", "p"}, {"version", "1.0.0"}, {"categoryFolder", "../../../outside"}},
         "either",
         ""},
        {"flat under the repository",
         {{"pluginName", "flat"}, {"version", "2.0.0"}},
         flat.string(),
         ""},
        {"local repository",
         {{"pluginName", "p"}, {"version", "1.0.0"}, {"sourceRepo", "Local"}},
         local_flat.string(),
         ""},
        {"only outside",
         {{
              "pluginName",
              "..",
          },
          {"version", "outside"}},
         "",
         "Flow plugin not found: CommunityFlowPlugins/../outside"},
        {"a version with a slash",
         {{"pluginName", "p"}, {"version", "1.0.0/../../audio/p/1.0.0"}},
         "",
         "Flow plugin not found: CommunityFlowPlugins/p/1.0.0/../../audio/p/1.0.0"},
        {"missing version",
         {{"pluginName", "p"}, {"version", "  "}},
         "",
         "Flow plugin is missing pluginName or version"},
        {"missing name",
         {{"version", "1.0.0"}},
         "",
         "Flow plugin is missing pluginName or version"},
        {"nowhere",
         {{"pluginName", "q"}, {"version", "1.0.0"}},
         "",
         "Flow plugin not found: CommunityFlowPlugins/q/1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result reports ok(), carries error() text on failure, and dereferences to the script
        // path on success.
        const auto found = resolve_flow_run_plugin_file(plugins, c.state);
        if (c.found.empty()) {
            // On an unexpected success the message prints the path that was found.
            ASSERT_FALSE(found.ok()) << *found;
            EXPECT_EQ(found.error(), c.error);
            continue;
        }
        ASSERT_TRUE(found.ok()) << found.error();
        // A stored category that is missing, or that points outside the folder, falls back to
        // whichever category holding p comes first.
        if (c.found == "either") {
            // The system's listing order picks among the categories.
            EXPECT_TRUE(*found == in_video || *found == in_audio) << *found;
        } else {
            EXPECT_EQ(*found, fs::path(c.found));
        }
    }
}

}  // namespace
}  // namespace vornu
