// Plugin script paths under the plugins folder: classic and flow rules, and
// names from plugin objects that must never leave their folder.
#include "core/plugin_file_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// A name is plain only as one ordinary path component. Dots inside or at the start of a longer
// name are fine. Empty text, "." and "..", either kind of slash, a drive-style colon and an
// embedded NUL byte are refused.
TEST(PlainPathSegment, OnlyOneOrdinaryComponent) {
    for (const char* ok : {"abc", "Community", "1.0.0", "name with space", "a..b", ".hidden"})
        EXPECT_TRUE(is_plain_path_segment(ok)) << ok;
    for (const char* refused : {"", ".", "..", "a/b", "/abs", "a\\b", "..\\x", "C:", "c:evil"})
        EXPECT_FALSE(is_plain_path_segment(refused)) << refused;
    // The explicit length 3 keeps the NUL inside the string; a plain literal would end at it and
    // test only "a".
    EXPECT_FALSE(is_plain_path_segment(std::string("a\0b", 3)));
}

// The classic script is `root/<source>/<id>.js`. A non-empty text `id` beats `_id`, and with no
// usable id the name is "plugin". A missing or empty source, or an argument that is not an object,
// gives "Local". Any id or source that is not a plain segment gives nullopt instead of a path that
// could leave root.
TEST(ResolveClassicPluginPath, IdSourceAndFallbacks) {
    const fs::path root = "/plugins";
    struct Case {
        const char* name;
        Json plugin;
        std::optional<fs::path> expected;
    };
    // For example, `{"_id":"abc","source":"Community"}` becomes `/plugins/Community/abc.js`.
    const std::vector<Case> cases = {
        {"_id and source", {{"_id", "abc"}, {"source", "Community"}}, root / "Community/abc.js"},
        {"id wins over _id", {{"id", "x"}, {"_id", "abc"}}, root / "Local/x.js"},
        {"empty id uses _id", {{"id", ""}, {"_id", "abc"}}, root / "Local/abc.js"},
        {"no id at all", Json::object(), root / "Local/plugin.js"},
        {"non-text id", {{"id", 5}, {"source", "Community"}}, root / "Community/plugin.js"},
        {"empty source", {{"id", "a"}, {"source", ""}}, root / "Local/a.js"},
        {"parent reference", {{"id", ".."}}, std::nullopt},
        {"separator in id", {{"id", "../../etc/passwd"}}, std::nullopt},
        {"backslash in id", {{"id", "..\\x"}}, std::nullopt},
        {"drive prefix", {{"id", "C:x"}}, std::nullopt},
        {"separator in source", {{"id", "a"}, {"source", "Community/../.."}}, std::nullopt},
        {"source is ..", {{"id", "a"}, {"source", ".."}}, std::nullopt},
        {"not an object", Json("text"), root / "Local/plugin.js"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals tells a refusal (nullopt) apart from any built path.
        EXPECT_EQ(resolve_classic_plugin_path(root, c.plugin), c.expected);
    }
}

// An unresolved path becomes JSON null. `path_text` turns bytes that are not valid UTF-8 into the
// replacement character (EF BF BD) instead of failing.
TEST(PluginPathJson, NullWhenUnresolvedAndLossyText) {
    EXPECT_EQ(plugin_path_json(std::nullopt), Json(nullptr));
    EXPECT_EQ(plugin_path_json(fs::path("/p/Local/a.js")), Json("/p/Local/a.js"));
    EXPECT_EQ(path_text(fs::path("/p/bad\xff.js")), "/p/bad\xEF\xBF\xBD.js");
}

// Each test gets a fresh temp folder. `root()` is its `plugins` folder, and `base()` is a
// repository folder under `plugins/FlowPlugins`. `put()` writes a small script relative to
// `FlowPlugins` and returns the full path, so expectations can compare to it.
class FlowPluginPath : public ::testing::Test {
  protected:
    fs::path root() const { return dir.path() / "plugins"; }
    fs::path base(const char* repo = "CommunityFlowPlugins") const {
        return root() / "FlowPlugins" / repo;
    }
    fs::path put(const std::string& relative) const {
        return dir.write_file("plugins/FlowPlugins/" + relative, "module.exports = {};\n");
    }
    std::optional<fs::path> resolve(const Json& plugin) const {
        return resolve_flow_plugin_path(root(), plugin);
    }
    test::TempDir dir;
};

// With a category named, the path is `base/<category>/<name>/<version>/index.js`, built here
// without any file on disk. Only the exact text "Local" picks `LocalFlowPlugins`. `pluginName`
// beats `name` unless it is empty, and an empty `pluginRaw` is ignored. A missing name or version,
// or any segment holding ".." or a slash, gives nullopt.
TEST_F(FlowPluginPath, NamedCategoryAndRepositoryRules) {
    struct Case {
        const char* name;
        Json plugin;
        std::optional<fs::path> expected;
    };
    const fs::path community = base();
    const fs::path local = base("LocalFlowPlugins");
    const std::vector<Case> cases = {
        {"community by default",
         {{"pluginName", "p"}, {"version", "1.0.0"}, {"categoryFolder", "video"}},
         community / "video/p/1.0.0/index.js"},
        {"Local repository",
         {{"sourceRepo", "Local"}, {"name", "p"}, {"version", "1.0.0"}, {"categoryFolder", "v"}},
         local / "v/p/1.0.0/index.js"},
        {"lower-case local is community",
         {{"sourceRepo", "local"}, {"name", "p"}, {"version", "1"}, {"categoryFolder", "v"}},
         community / "v/p/1/index.js"},
        {"non-text sourceRepo is community",
         {{"sourceRepo", 1}, {"name", "p"}, {"version", "1"}, {"categoryFolder", "v"}},
         community / "v/p/1/index.js"},
        {"pluginName wins over name",
         {{"pluginName", "a"}, {"name", "b"}, {"version", "1"}, {"categoryFolder", "v"}},
         community / "v/a/1/index.js"},
        {"empty pluginName falls back to name",
         {{"pluginName", ""}, {"name", "b"}, {"version", "1"}, {"categoryFolder", "v"}},
         community / "v/b/1/index.js"},
        {"inline source", {{"pluginRaw", "x"}, {"name", "p"}, {"version", "1"}}, std::nullopt},
        {"empty inline source proceeds",
         {{"pluginRaw", ""}, {"name", "p"}, {"version", "1"}, {"categoryFolder", "v"}},
         community / "v/p/1/index.js"},
        {"no name", {{"version", "1"}, {"categoryFolder", "v"}}, std::nullopt},
        {"no version", {{"name", "p"}, {"categoryFolder", "v"}}, std::nullopt},
        {"name with ..", {{"name", ".."}, {"version", "1"}, {"categoryFolder", "v"}}, std::nullopt},
        {"version with /",
         {{"name", "p"}, {"version", "1/../../x"}, {"categoryFolder", "v"}},
         std::nullopt},
        {"category with /",
         {{"name", "p"}, {"version", "1"}, {"categoryFolder", "a/b"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(c.plugin), c.expected);
    }
}

// Searching the categories would find the file under `video`, but a category that is not plain is
// refused outright and does not fall back to that search.
TEST_F(FlowPluginPath, CategoryWithSeparatorIsRefusedEvenWhenAFileExists) {
    put("CommunityFlowPlugins/video/p/1.0.0/index.js");
    EXPECT_EQ(resolve({{"name", "p"}, {"version", "1.0.0"}, {"categoryFolder", "../video"}}),
              std::nullopt);
}

// With no usable category, the repository's subfolders are searched for
// `<name>/<version>/index.js`. A missing repository folder or no match gives nullopt.
TEST_F(FlowPluginPath, SearchesCategoriesWhenNoneIsNamed) {
    const Json plugin = {{"name", "p"}, {"version", "1.0.0"}};
    EXPECT_EQ(resolve(plugin), std::nullopt) << "no repository folder";

    // The `audio` folder exists but holds no `p/1.0.0/index.js`, so the search finds folders but
    // no file.
    fs::create_directories(base() / "audio");
    EXPECT_EQ(resolve(plugin), std::nullopt) << "no matching file";

    const fs::path found = put("CommunityFlowPlugins/video/p/1.0.0/index.js");
    EXPECT_EQ(resolve(plugin), found);
    // A non-text or empty category counts as none named.
    EXPECT_EQ(resolve({{"name", "p"}, {"version", "1.0.0"}, {"categoryFolder", ""}}), found);
    EXPECT_EQ(resolve({{"name", "p"}, {"version", "1.0.0"}, {"categoryFolder", 3}}), found);
}

// Both categories hold the file, so the expected one is found by walking `directory_iterator` the
// same way; its order is unspecified, so neither `a` nor `b` is assumed.
TEST_F(FlowPluginPath, FirstListedCategoryWins) {
    put("CommunityFlowPlugins/a/p/1/index.js");
    put("CommunityFlowPlugins/b/p/1/index.js");
    std::optional<fs::path> first;
    for (const auto& entry : fs::directory_iterator(base())) {
        fs::path candidate = join_flow_plugin_file(base(), entry.path().filename(), "p", "1");
        if (fs::exists(candidate)) {
            first = candidate;
            break;
        }
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(resolve({{"name", "p"}, {"version", "1"}}), first);
}

TEST_F(FlowPluginPath, FlatLayoutWithoutCategoryLevel) {
    // The name folder itself is listed as a category; only the flat file matches.
    const fs::path flat = put("LocalFlowPlugins/p/1/index.js");
    // The match is the path `put` returned, with the version folder directly under the name
    // folder.
    EXPECT_EQ(resolve({{"sourceRepo", "Local"}, {"name", "p"}, {"version", "1"}}), flat);
}

// `find_flow_plugin_category` returns only the category folder's name, and
// `find_flow_plugin_in_categories` returns the full path. Both need `index.js` to be a regular
// file, so the directory named `index.js` under `audio` is skipped.
TEST_F(FlowPluginPath, CategorySearchNamesTheFolderAndWantsARegularFile) {
    EXPECT_EQ(find_flow_plugin_category(base(), "p", "1"), std::nullopt) << "no repository folder";
    // A folder named index.js is no script.
    fs::create_directories(base() / "audio/p/1/index.js");
    EXPECT_EQ(find_flow_plugin_category(base(), "p", "1"), std::nullopt);
    put("CommunityFlowPlugins/video/p/1/index.js");
    EXPECT_EQ(find_flow_plugin_category(base(), "p", "1"), "video");
    EXPECT_EQ(find_flow_plugin_in_categories(base(), "p", "1"), base() / "video/p/1/index.js");
}

}  // namespace
}  // namespace vornu
