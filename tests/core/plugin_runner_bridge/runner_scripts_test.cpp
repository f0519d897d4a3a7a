// The staged runner scripts of the application tree, spoken to through the
// node's request protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

class RunPluginScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();
        spec.runner_folder = "plugin-runner";
        spec.script = "run-plugin.js";
        spec.working_folder = VORNU_APP_DIR;
        spec.executable = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        spec.label = "Plugin runner";
    }
    std::string plugin(const std::string& source) {
        return dir.write_file("plugins/Community/plugin.js", source).string();
    }
    Result<Json> call(const Json& request) { return call_plugin_runner_bridge(spec, request); }

    test::TempDir dir;
    BridgeRunnerSpec spec;
};

const std::string kClassicPlugin = R"(
module.exports.dependencies = ['left-pad@1.3.0'];
module.exports.details = () => ({ id: 'demo', Stage: 'Pre-processing', Inputs: [] });
module.exports.plugin = async (file, librarySettings, inputs, otherArguments) => {
  console.log('{"ok":true,"value":"a plugin printing a fake reply"}');
  process.stdout.write('no line feed at the end');
  return { processFile: true, infoLog: `${file._id} ${inputs.level} ${otherArguments.workerType}` };
};
)";

TEST_F(RunPluginScriptTest, ClassicDetailsAndRun) {
    const std::string path = plugin(kClassicPlugin);
    auto details = call({{"mode", "plugin.classicDetails"},
                         {"pluginsRoot", dir.str()},
                         {"plugin", Json::object()},
                         {"pluginPath", path}});
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ((*details)["details"]["Stage"], "Pre-processing");
    EXPECT_EQ((*details)["dependencies"], Json::array({"left-pad@1.3.0"}));

    // Plugin console output never becomes the reply.
    auto run = call({{"mode", "plugin.runClassic"},
                     {"pluginPath", path},
                     {"file", {{"_id", "f1"}}},
                     {"librarySettings", Json::object()},
                     {"otherArgs", {{"workerType", "transcodecpu"}}},
                     {"pluginInputs", {{"level", 3}}}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(*run, Json::parse(R"({"processFile":true,"infoLog":"f1 3 transcodecpu"})"));
}

TEST_F(RunPluginScriptTest, FailuresAreOkFalseReplies) {
    struct Case {
        Json request;
        std::string error;
    };
    const std::string throwing =
        plugin("module.exports.details = () => { throw new Error('details broke'); };\n");
    const std::vector<Case> cases{
        {{{"mode", "plugin.runClassic"}, {"pluginPath", nullptr}}, "No plugin path was given"},
        {{{"mode", "plugin.classicDetails"}, {"pluginPath", throwing}}, "details broke"},
        {{{"mode", "plugin.nothing"}}, "Unknown plugin runner mode: plugin.nothing"},
        // Inline source is for flow plugins only.
        {{{"mode", "plugin.classicDetails"},
          {"plugin", {{"pluginRaw", "module.exports.details = () => 1;"}}},
          {"pluginPath", nullptr}},
         "No plugin path was given"},
    };
    for (const Case& c : cases) {
        auto result = call(c.request);
        ASSERT_FALSE(result.ok()) << c.request.dump();
        // ok:false with exit code 0: the reply's error alone.
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(RunPluginScriptTest, FlowDetailsFromInlineSourceOrPath) {
    auto inline_details = call(
        {{"mode", "plugin.details"},
         {"pluginsRoot", dir.str()},
         {"flowPlugin", {{"pluginRaw", "module.exports.details = () => ({ name: 'inline' });"}}},
         {"pluginPath", nullptr}});
    ASSERT_TRUE(inline_details.ok()) << inline_details.error();
    EXPECT_EQ((*inline_details)["name"], "inline");

    auto from_path = call({{"mode", "plugin.details"},
                           {"flowPlugin", Json::object()},
                           {"pluginPath", plugin(kClassicPlugin)}});
    ASSERT_TRUE(from_path.ok()) << from_path.error();
    EXPECT_EQ((*from_path)["id"], "demo");
}

TEST_F(RunPluginScriptTest, HardwareTestRepliesWithEnabledDevices) {
    dir.write_file("plugins/FlowPlugins/FlowHelpers/1.0.0/hardwareUtils.test.js",
                   "module.exports = async (args) => args.targetCodec === 'hevc'\n"
                   "  ? { enabledDevices: [{ encoder: 'hevc_vaapi' }] } : {};\n");
    for (const auto& [codec, devices] : std::vector<std::pair<std::string, Json>>{
             {"hevc", Json::parse(R"([{"encoder":"hevc_vaapi"}])")}, {"h264", Json::array()}}) {
        auto result = call({{"mode", "plugin.runHardwareUtilsTest"},
                            {"pluginsRoot", (dir.path() / "plugins").string()},
                            {"targetCodec", codec},
                            {"hardwareEncoding", true},
                            {"hardwareType", "auto"},
                            {"ffmpegPath", "ffmpeg"}});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["enabledDevices"], devices) << codec;
    }
}

}  // namespace
}  // namespace vornu
