// Classic plugin calls: the exact requests, and details, dependency install
// and run through the real plugin runner on a test plugin.
#include "node/plugins/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/config/env_config.h"
#include "core/logger.h"
#include "core/process/ignore_sigpipe.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

const std::vector<std::string> kOtherArgsKeys = {
    "handbrakePath",          "ffmpegPath",       "configVars",  "homePath",   "mkvpropeditPath",
    "originalLibraryFile",    "nodeHardwareType", "pluginCycle", "workerType", "version",
    "platform_arch_isdocker", "cacheFilePath",    "job"};

// An application tree with the staged runner and runtime, a stand-in pnpm,
// and a plugins folder holding the test plugin.
class ClassicPluginCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();
        env.unset("NODE_ENV");
        env.unset("vornuConfig");
        env.unset("inContainer");
        const fs::path app = dir.path() / "app";
        fs::create_directories(app / "runtime");
        fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "srcug", app / "srcug");
        fs::create_symlink(fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime",
                           app / "runtime" / "Vornu_Node_Runtime");
        fs::copy_file(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/fake-pnpm.js",
                      app / "runtime" / "pnpm");
        fs::permissions(app / "runtime" / "pnpm", fs::perms::owner_all);
        fs::copy(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/plugins", plugins(),
                 fs::copy_options::recursive);
        env.set("pluginsDir", plugins().string());

        paths.appRootDir = app;
        paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
        paths.dataDir = (dir.path() / "data").string();
        paths.logFile = (dir.path() / "logs" / "Vornu_Node_Log.txt").string();
        paths.configFile = (dir.path() / "configs" / "Vornu_Node_Config.json").string();
        fs::create_directories(dir.path() / "logs");
    }
    fs::path plugins() const { return dir.path() / "plugins"; }
    std::string log_text() const { return test::read_file(paths.logFile); }

    ClassicPluginRunArgs run_args(const Json& plugin, const Json& inputs) const {
        ClassicPluginRunArgs args;
        args.workerType = "transcodecpu";
        args.nodeHardwareType = "cpu";
        args.file = {{"_id", "/media/a.mp4"}, {"container", "mp4"}};
        args.librarySettings = {{"_id", "lib1"}, {"folder", "/media"}};
        args.originalLibraryFile = {{"_id", "/media/a.mp4"}};
        args.job = {{"jobId", "j1"}};
        args.cacheFilePath = "/cache/a.mp4";
        args.ffmpegPath = "/usr/bin/ffmpeg";
        args.handbrakePath = "/usr/bin/HandBrakeCLI";
        args.mkvpropeditPath = "/usr/bin/mkvpropedit";
        args.plugin = plugin;
        args.pluginInputs = inputs;
        args.pluginCycle = 2;
        return args;
    }

    test::EnvGuard env;
    test::TempDir dir;
    RuntimePaths paths;
};

TEST_F(ClassicPluginCalls, RunRequestKeysInOrder) {
    const Json plugin = {{"id", "vornuTestClassic"}, {"source", "Local"}};
    const Json request = build_run_classic_request(paths, run_args(plugin, {{"level", 1}}));
    EXPECT_EQ(keys_of(request),
              (std::vector<std::string>{"mode", "pluginsRoot", "plugin", "pluginPath", "file",
                                        "librarySettings", "otherArgs", "pluginInputs"}));
    EXPECT_EQ(request["mode"], "plugin.runClassic");
    EXPECT_EQ(request["pluginsRoot"], plugins().string());
    EXPECT_EQ(request["pluginPath"], (plugins() / "Local" / "vornuTestClassic.js").string());
    const Json& other = request["otherArgs"];
    EXPECT_EQ(keys_of(other), kOtherArgsKeys);
    EXPECT_EQ(other["configVars"], (Json{{"config", Json::object()}})) << "vornuConfig unset";
    EXPECT_EQ(other["homePath"], paths.dataDir);
    EXPECT_EQ(other["pluginCycle"], 2);
    EXPECT_EQ(other["version"], app_version());
    EXPECT_EQ(other["platform_arch_isdocker"], "linux_x64_docker_false");
    EXPECT_EQ(other["job"], (Json{{"jobId", "j1"}}));

    ASSERT_TRUE(export_config_to_env({{"nodeName", "n1"}, {"apiKey", "k"}}).ok());
    const Json with_config = build_run_classic_request(paths, run_args(plugin, Json::object()));
    EXPECT_EQ(with_config["otherArgs"]["configVars"]["config"],
              (Json{{"nodeName", "n1"}, {"apiKey", "k"}}));
}

TEST_F(ClassicPluginCalls, PluginPathRules) {
    struct Case {
        const char* name;
        Json plugin;
        Json path;
    };
    const std::vector<Case> cases = {
        {"no id, _id or source", Json::object(), (plugins() / "Local" / "plugin.js").string()},
        {"community _id",
         {{"_id", "abc"}, {"source", "Community"}},
         (plugins() / "Community" / "abc.js").string()},
        {"separator in id", {{"id", "../../x"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json details = build_classic_details_request(paths, c.plugin);
        EXPECT_EQ(keys_of(details),
                  (std::vector<std::string>{"mode", "pluginsRoot", "plugin", "pluginPath"}));
        EXPECT_EQ(details["mode"], "plugin.classicDetails");
        EXPECT_EQ(details["plugin"], c.plugin);
        EXPECT_EQ(details["pluginPath"], c.path);
        EXPECT_EQ(build_run_classic_request(paths, run_args(c.plugin, {}))["pluginPath"], c.path);
    }
}

TEST_F(ClassicPluginCalls, RunnerSpec) {
    const BridgeRunnerSpec spec = PLUGIN_RUNNER_SPEC(paths);
    EXPECT_EQ(spec.runner_folder, "plugin-runner");
    EXPECT_EQ(spec.script, "run-plugin.js");
    EXPECT_EQ(spec.label, "Plugin runner");
    EXPECT_EQ(spec.working_folder, paths.appRootDir);
    EXPECT_EQ(spec.executable, paths.runtimeExePath);
    EXPECT_FALSE(spec.timeout) << "runs wait without a bound";
    EXPECT_TRUE(spec.extra_env.empty());
    EXPECT_FALSE(spec.logger);
    EXPECT_FALSE(spec.reply_error);
    EXPECT_EQ(PLUGIN_DETAILS_TIMEOUT, std::chrono::seconds(600));
}

TEST_F(ClassicPluginCalls, DetailsInstallAndRunThroughTheRunner) {
    const Json plugin = {{"id", "vornuTestClassic"},
                         {"source", "Local"},
                         {"InputsDB", {{"level", 3}, {"note", "saved"}}}};
    auto details = get_classic_plugin_details(paths, plugin, {});
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ(details->details["Stage"], "Pre-processing");
    EXPECT_EQ(details->details["Inputs"].size(), 3u);
    EXPECT_EQ(details->pluginInputs.dump(),
              R"({"container":"mkv","level":3,"useDependency":false,"note":"saved"})");
    EXPECT_EQ(details->dependencies, std::vector<std::string>{"is-number@7.0.0"});

    std::vector<std::string> packages{kClassicPluginLoaderPackage};
    packages.insert(packages.end(), details->dependencies.begin(), details->dependencies.end());
    Status installed = install_classic_plugin_dependencies(paths, packages);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(fs::exists(plugins() / "node_modules/is-number/package.json"));
    EXPECT_NE(log_text().find("[Plugin deps] [2/2] Successfully installed is-number@7.0.0"),
              std::string::npos)
        << log_text();

    ASSERT_TRUE(export_config_to_env({{"nodeName", "n1"}}).ok());
    auto run = run_classic_plugin(paths, run_args(plugin, details->pluginInputs));
    ASSERT_TRUE(run.ok()) << run.error();
    Json expected_echo = {
        {"fileId", "/media/a.mp4"},        {"library", "lib1"},
        {"inputs", details->pluginInputs}, {"otherArgsKeys", kOtherArgsKeys},
        {"configNodeName", "n1"},          {"pluginCycle", 2},
        {"job", {{"jobId", "j1"}}},
    };
    EXPECT_EQ(*run, (Json{{"processFile", true},
                          {"preset", ", -map 0 -c copy"},
                          {"container", ".mkv"},
                          {"handBrakeMode", false},
                          {"FFmpegMode", true},
                          {"reQueueAfter", false},
                          {"infoLog", "level 3 on transcodecpu"},
                          {"echo", expected_echo}}));
}

TEST_F(ClassicPluginCalls, DetailsReplyFallbacks) {
    dir.write_file("plugins/Local/mixed.js",
                   "module.exports.dependencies = ['a@1.0.0', 5, 'b', null];\n"
                   "module.exports.details = () => ({ Stage: 'Post-processing',\n"
                   "  Inputs: [{ name: 'a', defaultValue: 1 }] });\n");
    auto mixed = get_classic_plugin_details(paths, {{"id", "mixed"}, {"InputsDB", {{"b", 2}}}}, {});
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    EXPECT_EQ(mixed->dependencies, (std::vector<std::string>{"a@1.0.0", "b"}));
    EXPECT_EQ(mixed->pluginInputs.dump(), R"({"a":1,"b":2})");

    dir.write_file("plugins/Local/bare.js",
                   "module.exports.dependencies = 'not-a-list';\n"
                   "module.exports.details = () => undefined;\n");
    auto bare = get_classic_plugin_details(paths, {{"id", "bare"}, {"InputsDB", {{"b", 2}}}}, {});
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_TRUE(bare->details.is_null());
    EXPECT_TRUE(bare->dependencies.empty());
    EXPECT_EQ(bare->pluginInputs.dump(), R"({"b":2})");
}

TEST_F(ClassicPluginCalls, FailuresComeBackUnchanged) {
    // Unresolvable path: still sent, with null, and the runner answers.
    auto refused = get_classic_plugin_details(paths, {{"id", "a/b"}}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No plugin path was given");

    dir.write_file("plugins/Local/throws.js",
                   "module.exports.details = () => ({});\n"
                   "module.exports.plugin = () => { throw new Error('plugin broke'); };\n");
    auto broke = run_classic_plugin(paths, run_args({{"id", "throws"}}, Json::object()));
    ASSERT_FALSE(broke.ok());
    EXPECT_EQ(broke.error(), "plugin broke");

    ClassicPluginRunArgs cancelled = run_args({{"id", "vornuTestClassic"}}, Json::object());
    cancelled.cancelled = [] { return true; };
    auto stopped = run_classic_plugin(paths, cancelled);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Plugin runner cancelled");

    dir.write_file("app/runtime/fail.txt", "is-number@7.0.0\n");
    Status failed = install_classic_plugin_dependencies(paths, {"is-number@7.0.0"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to install is-number@7.0.0 (exit code: 1)");
}

TEST(BuildPluginConfigObject, NineteenKeysInOrder) {
    test::EnvGuard env;
    env.set("inContainer", "true");
    NodeConfig config;
    config.nodeID = "id1";
    config.nodeName = "n";
    config.serverURL = "http://config:1";
    config.apiKey = "config-key";
    config.ccextractorPath = "/cc";
    config.ffprobePath = "/probe";
    config.pathTranslators = {IpathTranslators{"/s", "/n", {{"label", "x"}}}};
    config.priority = 2.5;
    config.maxLogSizeMB = 7;
    config.pollInterval = 1500;
    config.startPaused = true;
    const Json object = build_plugin_config_object(config, "http://given:2", "given-key");
    EXPECT_EQ(keys_of(object),
              (std::vector<std::string>{
                  "nodeID", "nodeName", "serverURL", "serverIP", "serverPort", "handbrakePath",
                  "ffmpegPath", "mkvpropeditPath", "pathTranslators", "nodeType",
                  "unmappedNodeCache", "logLevel", "priority", "cronPluginUpdate", "apiKey",
                  "maxLogSizeMB", "pollInterval", "startPaused", "platform_arch_isdocker"}));
    EXPECT_EQ(object["serverURL"], "http://given:2");
    EXPECT_EQ(object["apiKey"], "given-key");
    EXPECT_EQ(object["pathTranslators"],
              Json::parse(R"([{"server":"/s","node":"/n","label":"x"}])"));
    EXPECT_EQ(object["priority"], 2.5);
    EXPECT_TRUE(object["priority"].is_number_float());
    EXPECT_EQ(object["maxLogSizeMB"], 7);
    EXPECT_EQ(object["startPaused"], true);
    EXPECT_EQ(object["platform_arch_isdocker"], "linux_x64_docker_true");

    config.priority = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(build_plugin_config_object(config, "", "")["priority"].is_null());
    config.priority = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(build_plugin_config_object(config, "", "")["priority"].is_null());
}

TEST(CollectJsonStrings, TextItemsOnly) {
    EXPECT_EQ(collect_json_strings(Json::parse(R"(["a",1,"b",null,{"c":1}])")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(collect_json_strings(Json("a")).empty());
}

// The real pnpm from the npm registry; the plugin then loads what it installed.
TEST(ClassicPluginCallsReal, SlowDependencyInstalledAndUsedByTheRun) {
    ignore_sigpipe();
    test::EnvGuard env;
    env.unset("NODE_ENV");
    test::TempDir dir;
    fs::copy(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/plugins", dir.path() / "plugins",
             fs::copy_options::recursive);
    env.set("pluginsDir", (dir.path() / "plugins").string());
    RuntimePaths paths;
    paths.appRootDir = VORNU_APP_DIR;
    paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = dir.str();
    paths.logFile = (dir.path() / "node_log.txt").string();
    paths.configFile = (dir.path() / "config.json").string();

    const Json plugin = {{"id", "vornuTestClassic"}, {"InputsDB", {{"useDependency", true}}}};
    auto details = get_classic_plugin_details(paths, plugin, {});
    ASSERT_TRUE(details.ok()) << details.error();
    Status installed = install_classic_plugin_dependencies(paths, details->dependencies);
    ASSERT_TRUE(installed.ok()) << installed.error();

    ClassicPluginRunArgs args;
    args.file = {{"_id", "/m/a.mkv"}, {"container", "mkv"}};
    args.librarySettings = {{"_id", "lib"}};
    args.plugin = plugin;
    args.pluginInputs = details->pluginInputs;
    auto run = run_classic_plugin(paths, args);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ((*run)["processFile"], false);
    EXPECT_EQ((*run)["echo"]["levelIsNumber"], true);
}

}  // namespace
}  // namespace vornu
