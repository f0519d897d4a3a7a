// Classic plugin calls: the exact requests, and details, dependency install
// and run through the real plugin runner on a test plugin.
#include "node/plugins/runner.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/run_flow_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/env_config.h"
#include "core/logger.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/ignore_sigpipe.h"
#include "core/sha256.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/plugin_app_tree.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Lists an object's keys in the order the Json type iterates them. The expected lists are not
// alphabetical, so they pin the order in which the requests are built.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// The otherArgs keys of a classic run request, in order. The test plugin echoes this list back,
// which shows the runner passes every key through.
const std::vector<std::string> kOtherArgsKeys = {
    "handbrakePath",          "ffmpegPath",       "configVars",  "homePath",   "mkvpropeditPath",
    "originalLibraryFile",    "nodeHardwareType", "pluginCycle", "workerType", "version",
    "platform_arch_isdocker", "cacheFilePath",    "job"};

// An application tree with the staged runner and runtime, a stand-in pnpm,
// and a plugins folder holding the test plugin.
class ClassicPluginCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ignoring SIGPIPE keeps the test process alive if a runner exits before its request is
        // fully written.
        ignore_sigpipe();
        // These variables are cleared so values from the machine cannot change configVars or
        // platform_arch_isdocker in the requests.
        env.unset("NODE_ENV");
        env.unset("vornuConfig");
        env.unset("inContainer");
        paths = test::make_plugin_app_tree(dir.path(), env);
    }
    fs::path plugins() const { return dir.path() / "plugins"; }
    std::string log_text() const { return test::read_file(paths.logFile); }

    // Fills every field a classic run sends with fixed values. pluginCycle 2 and the job object
    // are checked back in the request and in the plugin's echo.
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
    // The plugin path is pluginsRoot/<source>/<id>.js.
    EXPECT_EQ(request["pluginPath"], (plugins() / "Local" / "vornuTestClassic.js").string());
    const Json& other = request["otherArgs"];
    EXPECT_EQ(keys_of(other), kOtherArgsKeys);
    // With vornuConfig unset, configVars still carries an empty config object rather than null.
    EXPECT_EQ(other["configVars"], (Json{{"config", Json::object()}})) << "vornuConfig unset";
    EXPECT_EQ(other["homePath"], paths.dataDir);
    EXPECT_EQ(other["pluginCycle"], 2);
    EXPECT_EQ(other["version"], app_version());
    // linux_x64 on the test machine, and docker_false because inContainer is unset.
    EXPECT_EQ(other["platform_arch_isdocker"], "linux_x64_docker_false");
    EXPECT_EQ(other["job"], (Json{{"jobId", "j1"}}));

    // Exporting a config to the environment makes the next request carry that same object as
    // configVars.config.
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
    // With no id, _id or source, the path falls back to Local/plugin.js. _id is used when id is
    // absent, and source picks the folder. An id containing a separator gives a null path instead
    // of one outside the plugins folder.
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
        // The run request resolves the path by the same rules as the details request.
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
    // Details calls have their own bound, PLUGIN_DETAILS_TIMEOUT, checked below.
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
    // Saved InputsDB values override the declared defaults in place: level becomes 3 while
    // container and useDependency keep their defaults. The saved key note, which is not declared,
    // is appended last, as the dump shows.
    auto details = get_classic_plugin_details(paths, plugin, {});
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ(details->details["Stage"], "Pre-processing");
    EXPECT_EQ(details->details["Inputs"].size(), 3u);
    EXPECT_EQ(details->pluginInputs.dump(),
              R"({"container":"mkv","level":3,"useDependency":false,"note":"saved"})");
    EXPECT_EQ(details->dependencies, std::vector<std::string>{"is-number@7.0.0"});

    // The loader package goes first and the plugin's own dependency second, which is why the log
    // counts is-number as 2/2.
    std::vector<std::string> packages{kClassicPluginLoaderPackage};
    packages.insert(packages.end(), details->dependencies.begin(), details->dependencies.end());
    Status installed = install_classic_plugin_dependencies(paths, packages);
    ASSERT_TRUE(installed.ok()) << installed.error();
    // Packages are installed into node_modules under the plugins folder.
    EXPECT_TRUE(fs::exists(plugins() / "node_modules/is-number/package.json"));
    EXPECT_NE(log_text().find("[Plugin deps] [2/2] Successfully installed is-number@7.0.0"),
              std::string::npos)
        << log_text();

    ASSERT_TRUE(export_config_to_env({{"nodeName", "n1"}}).ok());
    // The run uses the merged inputs from the details call.
    auto run = run_classic_plugin(paths, run_args(plugin, details->pluginInputs));
    ASSERT_TRUE(run.ok()) << run.error();
    // The test plugin echoes what it received: the file id, library id, inputs, otherArgs keys,
    // the node name from the exported config, pluginCycle and job.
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
    // The dependency list mixes strings with a number and null.
    dir.write_file("plugins/Local/mixed.js",
                   "module.exports.dependencies = ['a@1.0.0', 5, 'b', null];\n"
                   "module.exports.details = () => ({ Stage: 'Post-processing',\n"
                   "  Inputs: [{ name: 'a', defaultValue: 1 }] });\n");
    auto mixed = get_classic_plugin_details(paths, {{"id", "mixed"}, {"InputsDB", {{"b", 2}}}}, {});
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    // Only strings survive; 5 and null are dropped.
    EXPECT_EQ(mixed->dependencies, (std::vector<std::string>{"a@1.0.0", "b"}));
    // The declared default a:1 comes first, then the saved key b:2, which is not declared.
    EXPECT_EQ(mixed->pluginInputs.dump(), R"({"a":1,"b":2})");

    // A dependencies value that is not a list, and a details function that returns undefined.
    dir.write_file("plugins/Local/bare.js",
                   "module.exports.dependencies = 'not-a-list';\n"
                   "module.exports.details = () => undefined;\n");
    auto bare = get_classic_plugin_details(paths, {{"id", "bare"}, {"InputsDB", {{"b", 2}}}}, {});
    ASSERT_TRUE(bare.ok()) << bare.error();
    // Undefined details come back as null with no dependencies, and the inputs are just the saved
    // ones.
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
    // A thrown Error's message becomes the error text, with no prefix.
    EXPECT_EQ(broke.error(), "plugin broke");

    ClassicPluginRunArgs cancelled = run_args({{"id", "vornuTestClassic"}}, Json::object());
    // A cancel callback that already answers true stops the run with "Plugin runner cancelled".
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
    // inContainer set to true gives docker_true in platform_arch_isdocker.
    env.set("inContainer", "true");
    NodeConfig config;
    config.nodeID = "id1";
    config.nodeName = "n";
    config.serverURL = "http://config:1";
    config.apiKey = "config-key";
    config.ccextractorPath = "/cc";
    config.ffprobePath = "/probe";
    // A translator's extra fields, like label, are flattened into the same JSON object as server
    // and node.
    config.pathTranslators = {IpathTranslators{"/s", "/n", {{"label", "x"}}}};
    config.priority = 2.5;
    config.maxLogSizeMB = 7;
    config.pollInterval = 1500;
    config.startPaused = true;
    // The URL and key passed as arguments win over config.serverURL and config.apiKey.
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
    // priority stays a floating-point number rather than being rounded to an integer.
    EXPECT_TRUE(object["priority"].is_number_float());
    EXPECT_EQ(object["maxLogSizeMB"], 7);
    EXPECT_EQ(object["startPaused"], true);
    EXPECT_EQ(object["platform_arch_isdocker"], "linux_x64_docker_true");

    // NaN and infinity have no JSON number form, so priority becomes null for both.
    config.priority = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(build_plugin_config_object(config, "", "")["priority"].is_null());
    config.priority = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(build_plugin_config_object(config, "", "")["priority"].is_null());
}

TEST(CollectJsonStrings, TextItemsOnly) {
    // Only top-level string items are collected; numbers, null and objects are skipped, and a
    // non-array input gives an empty list.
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
    // The fixture plugins are copied so the real install writes into a temp folder, not the source
    // tree.
    fs::copy(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/plugins", dir.path() / "plugins",
             fs::copy_options::recursive);
    env.set("pluginsDir", (dir.path() / "plugins").string());
    RuntimePaths paths;
    paths.appRootDir = VORNU_APP_DIR;
    paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = dir.str();
    paths.logFile = (dir.path() / "node_log.txt").string();
    paths.configFile = (dir.path() / "config.json").string();

    // useDependency true makes the test plugin load is-number; levelIsNumber in the echo shows the
    // load worked.
    const Json plugin = {{"id", "vornuTestClassic"}, {"InputsDB", {{"useDependency", true}}}};
    auto details = get_classic_plugin_details(paths, plugin, {});
    ASSERT_TRUE(details.ok()) << details.error();
    // Only the plugin's own dependencies are installed here, without the loader package.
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

// A flow plugin written for the tests: it calls into the node, then answers
// with its output file, number and variables; mode "fail" throws instead.
constexpr const char* kFlowPluginSource = R"JS(
module.exports.details = () => ({ name: 'vornuTestFlow', inputs: [] });
module.exports.plugin = async (args) => {
  args.variables.seen = true;
  if (args.inputs.mode === 'fail') throw new Error('flow plugin failed on purpose');
  if (args.inputs.mode === 'tool') {
    const tool = require('child_process').spawn('sleep', ['0.3']);
    await args.updateWorker({ toolPid: tool.pid });
    await new Promise((resolve) => tool.on('exit', resolve));
    return { outputFileObj: {}, outputNumber: 1, variables: {} };
  }
  if (args.inputs.mode === 'download') {
    const answer = await args.shouldDownloadWorkingFile(args.inputs.filePath);
    return { outputFileObj: { _id: args.inputs.filePath }, outputNumber: 1, variables: { answer } };
  }
  // Plugin output never breaks a frame: it goes to standard error.
  process.stdout.write('partial line without an end');
  console.log('plugin chatter');
  await args.jobLog('flow says hi');
  await args.updateStat('L1', 'transcodes', 1);
  const record = await args.crudTransDBN('FileJSONDB', 'getById', '/m/a.mkv', { x: 1 });
  await args.updateWorker({ percentage: 50 });
  let refused = '';
  try { await args.bridge.call('fs.readFile', {}); } catch (err) { refused = err.message; }
  return {
    outputFileObj: { _id: args.inputFileObj._id },
    outputNumber: 1,
    variables: { ...args.variables, record, refused, inputs: args.inputs, workerID: args.workerID },
  };
};
)JS";

// The otherArgs keys of a flow run request, in the order the request must emit them.
const std::vector<std::string> kFlowOtherArgsKeys = {"handbrakePath",
                                                     "ffmpegPath",
                                                     "configVars",
                                                     "workDir",
                                                     "workerID",
                                                     "mkvpropeditPath",
                                                     "serverURL",
                                                     "apiKey",
                                                     "originalLibraryFile",
                                                     "nodeHardwareType",
                                                     "nodeTags",
                                                     "workerType",
                                                     "config",
                                                     "job",
                                                     "isAutomation",
                                                     "platform_arch_isdocker",
                                                     "lastSuccesfulPlugin",
                                                     "lastSuccessfulRun",
                                                     "logFullCliOutput"};

class FlowPluginCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ignore_sigpipe();
        env.unset("vornuConfig");
        // The exported config the runner sees. The config sent in the request is built separately,
        // by build_plugin_config_object.
        env.set("vornuConfig", R"({"nodeName":"flow-node","apiKey":"k"})");
        env.set("pluginsDir", (dir.path() / "plugins").string());
        paths.appRootDir = VORNU_APP_DIR;
        paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        paths.dataDir = dir.str();
        paths.logFile = (dir.path() / "node_log.txt").string();
        paths.configFile = (dir.path() / "config.json").string();
        config.nodeID = "node-1";
        config.nodeName = "flow-node";

        args.workDir = "/work/w1";
        args.workerID = "w1";
        args.workerType = "transcodecpu";
        args.nodeHardwareType = "cpu";
        args.nodeTags = "a,b";
        args.ffmpegPath = "/usr/bin/ffmpeg";
        args.handbrakePath = "/usr/bin/HandBrakeCLI";
        args.mkvpropeditPath = "/usr/bin/mkvpropedit";
        args.connection = *parse_server_url(server.base_url(), "key");
        // Inline plugin source, with declared defaults x=1 and y=2 and the saved value y=3 in
        // inputsDB.
        args.flowPlugin = {
            {"pluginRaw", kFlowPluginSource},
            {"inputs",
             {{{"name", "x"}, {"defaultValue", 1}}, {{"name", "y"}, {"defaultValue", 2}}}},
            {"inputsDB", {{"y", 3}}}};
        // Call-time inputs override both. Merged, the three layers give {"x":5,"y":3,"z":4}.
        args.args = {{"inputs", {{"z", 4}, {"x", 5}}}};
        args.inputFileObj = {{"_id", "/m/a.mkv"}};
        args.librarySettings = {{"_id", "L1"}};
        args.userVariables = Json::object();
        args.variables = {{"v", 1}};
        args.originalLibraryFile = {{"_id", "/m/a.mkv"}, {"file", "/m/a.mkv"}};
        args.job = {{"jobId", "j1"}};
        args.lastSuccesfulPlugin = nullptr;
        args.lastSuccessfulRun = nullptr;
    }

    SessionResult run() {
        // updates is filled under lock, and tests read it under the same lock after the run.
        auto handler = std::make_shared<const WorkerUpdateHandler>([this](const Json& m) {
            std::lock_guard guard(lock);
            updates.push_back(m);
        });
        // The cancel callback always answers false, so runs go to completion.
        return run_flow_plugin(paths, config, args, handler,
                               std::make_shared<const std::function<bool()>>([] { return false; }));
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::FakeServerSession server;
    RuntimePaths paths;
    NodeConfig config;
    FlowPluginRunArgs args;
    std::mutex lock;
    std::vector<Json> updates;
};

TEST_F(FlowPluginCalls, RunRequestKeysInOrderAndInputsMerged) {
    const FlowRunRequest run = build_run_flow_request(paths, config, args);
    EXPECT_EQ(keys_of(run.request),
              (std::vector<std::string>{"mode", "pluginsRoot", "flowPlugin", "pluginPath",
                                        "pluginArgs", "inputFileObj", "librarySettings",
                                        "userVariables", "variables", "otherArgs"}));
    EXPECT_EQ(run.request["mode"], "plugin.runFlow");
    EXPECT_EQ(run.request["pluginPath"], nullptr) << "inline source has no path";
    const Json& other = run.request["otherArgs"];
    EXPECT_EQ(keys_of(other), kFlowOtherArgsKeys);
    // Merge order is declared defaults, then inputsDB, then call inputs. Keys keep the declared
    // order, and the new key z comes last.
    EXPECT_EQ(json_dump_compact(run.request["pluginArgs"]["inputs"]), R"({"x":5,"y":3,"z":4})");
    // The same config object is sent twice, as config and as configVars.config.
    EXPECT_EQ(other["config"], run.plugin_config);
    EXPECT_EQ(other["configVars"]["config"], run.plugin_config);
    EXPECT_EQ(run.plugin_config,
              build_plugin_config_object(config, args.connection.url, args.connection.apiKey));
    EXPECT_EQ(other["isAutomation"], false);
    EXPECT_EQ(other["nodeTags"], "a,b");
    EXPECT_EQ(other["serverURL"], server.base_url()) << "the node's serverURL as configured";
    EXPECT_EQ(other["apiKey"], "key");

    // A config object in the call args replaces the built one. A non-object config such as "text"
    // is ignored, and the built object is used.
    args.args = {{"config", {{"own", true}}}};
    const FlowRunRequest own = build_run_flow_request(paths, config, args);
    EXPECT_EQ(own.plugin_config, (Json{{"own", true}}));
    EXPECT_EQ(own.request["otherArgs"]["configVars"]["config"], (Json{{"own", true}}));
    args.args = {{"config", "text"}};
    EXPECT_EQ(build_run_flow_request(paths, config, args).plugin_config,
              build_plugin_config_object(config, args.connection.url, args.connection.apiKey));
    // With no call args, pluginArgs holds only the inputs from defaults and inputsDB: x 1, y 3.
    args.args = nullptr;
    EXPECT_EQ(json_dump_compact(build_run_flow_request(paths, config, args).request["pluginArgs"]),
              R"({"inputs":{"x":1,"y":3}})");
}

// The flow run loop reads the script it resolved for its scan types; the
// runner must load that same file, not the one the stored category names.
TEST_F(FlowPluginCalls, TheScriptTheCallerResolvedIsTheOneSent) {
    // With no pluginPath set, the path is built from categoryFolder, pluginName and version.
    args.flowPlugin = {{"pluginName", "p"}, {"version", "1.0.0"}, {"categoryFolder", "stale"}};
    const std::string stored =
        build_run_flow_request(paths, config, args).request["pluginPath"].get<std::string>();
    EXPECT_TRUE(stored.ends_with("/stale/p/1.0.0/index.js")) << stored;
    // A pluginPath given by the caller is sent unchanged in place of the built one.
    args.pluginPath = "/plugins/FlowPlugins/CommunityFlowPlugins/found/p/1.0.0/index.js";
    EXPECT_EQ(build_run_flow_request(paths, config, args).request["pluginPath"], *args.pluginPath);
}

TEST_F(FlowPluginCalls, FlowDetailsRequest) {
    const Json request = build_flow_details_request(paths, args.flowPlugin);
    EXPECT_EQ(keys_of(request),
              (std::vector<std::string>{"mode", "pluginsRoot", "flowPlugin", "pluginPath"}));
    EXPECT_EQ(request["mode"], "plugin.details");
    // The inline source is loaded by the runner, which returns the plugin's details object.
    auto details = get_flow_plugin_details(paths, args.flowPlugin, {});
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ((*details)["name"], "vornuTestFlow");
}

TEST_F(FlowPluginCalls, PluginCallsBackIntoTheNodeThroughTheRealRunner) {
    // Every POST gets the same reply, which the plugin's database read then returns as record.
    server.set_reply("POST", "*", {{"status", 200}, {"body", {{"_id", "/m/a.mkv"}, {"ok", 1}}}});
    const SessionResult result = run();
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << std::get<RunnerCallError>(result).message;
    const Json& value = std::get<Json>(result);
    // The reply wraps the plugin's result together with the job log lines and the indexes of the
    // lines sent live.
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"result", "jobLogs", "liveJobLogIndexes"}));
    const Json& plugin_result = value["result"];
    EXPECT_EQ(plugin_result["outputFileObj"], (Json{{"_id", "/m/a.mkv"}}));
    EXPECT_EQ(plugin_result["outputNumber"], 1);
    EXPECT_EQ(plugin_result["variables"]["v"], 1);
    EXPECT_EQ(plugin_result["variables"]["seen"], true);
    EXPECT_EQ(plugin_result["variables"]["record"], (Json{{"_id", "/m/a.mkv"}, {"ok", 1}}));
    // A bridge method outside the runner's allowlist is refused, and the plugin receives that
    // refusal message.
    EXPECT_EQ(plugin_result["variables"]["refused"],
              "Vask plugin bridge method is not allowlisted: fs.readFile");
    EXPECT_EQ(json_dump_compact(plugin_result["variables"]["inputs"]), R"({"x":5,"y":3,"z":4})");
    EXPECT_EQ(plugin_result["variables"]["workerID"], "w1");
    // The plugin's stdout writes and console.log do not reach jobLogs; only the jobLog call does.
    EXPECT_EQ(value["jobLogs"], (Json{"flow says hi"}));
    EXPECT_EQ(value["liveJobLogIndexes"], (Json{0}));

    // The job report line, two statistics requests and the database read. The
    // report goes out from the background request queue, so only the direct
    // requests have a fixed order among themselves.
    const Json records = server.wait_for_requests(4);
    std::vector<std::string> seen;
    std::vector<std::string> reports;
    for (const Json& record : records) {
        // Each request body carries its payload under "data".
        const Json body = Json::parse(record["body"].get<std::string>())["data"];
        if (record["path"] == "/api/v2/log-job-report")
            reports.push_back("report " + body["text"].get<std::string>());
        else
            seen.push_back(record["path"].get<std::string>() + " " +
                           body["collection"].get<std::string>() + " " +
                           body["mode"].get<std::string>() + " " + json_dump_compact(body["obj"]));
    }
    // The report line is prefixed with the node name and worker ID.
    EXPECT_EQ(reports,
              (std::vector<std::string>{"report Node[flow-node]:Worker[w1]:flow says hi"}));
    // updateStat('L1', 'transcodes', 1) becomes two incdec requests, library first and then
    // statistics, with inc sent as 1.0. The database read passes its options object as obj.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  R"(/api/v2/cruddb LibrarySettingsJSONDB incdec {"key":"transcodes","inc":1.0})",
                  R"(/api/v2/cruddb StatisticsJSONDB incdec {"key":"transcodes","inc":1.0})",
                  R"(/api/v2/cruddb FileJSONDB getById {"x":1})"}));
    std::lock_guard guard(lock);
    // Only the updateWorker call reaches the handler, wrapped as a type and a payload.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(json_dump_compact(updates[0]),
              R"({"type":"updateWorker","payload":{"percentage":50}})");
}

TEST_F(FlowPluginCalls, WorkingFileIsFetchedForThePluginOnAnUnmappedNode) {
    const fs::path clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    server.set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
    // The download endpoint answers with a real clip, whose hash is compared after the fetch.
    server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    const std::string cache = (dir.path() / "cache").string();
    // On an unmapped node, /mnt/media is mapped under the cache folder, so the plugin's local path
    // translates back to the server path /mnt/media/a.mkv.
    config.nodeType = "unmapped";
    config.unmappedNodeCache = cache;
    config.pathTranslators = test::translators({{"/mnt/media", cache + "/mnt/media"}});
    const std::string local = cache + "/mnt/media/a.mkv";
    args.args = {{"inputs", {{"mode", "download"}, {"filePath", local}}}};

    const SessionResult result = run();
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << std::get<RunnerCallError>(result).message;
    const std::string line =
        "shouldDownloadWorkingFile:" + json_dump_compact(Json::array({"/mnt/media/a.mkv", local}));
    // The answer given to the plugin is logged as a job line holding the server path and the local
    // path.
    EXPECT_EQ(std::get<Json>(result)["jobLogs"], Json::array({line}));
    // The clip arrived at the local path byte for byte.
    EXPECT_EQ(*sha256_file_hex(local), *sha256_file_hex(clip));
    // A sidecar with the .vornu suffix records the job that fetched the file.
    EXPECT_EQ(test::read_file(local + ".vornu"), R"({"jobId":"j1"})");
    std::vector<std::string> downloads;
    for (const Json& record : server.requests())
        if (record["path"] == "/api/v2/file/download") downloads.push_back(record["body"]);
    // Exactly one download request, naming the server path, node ID and worker ID.
    EXPECT_EQ(downloads,
              (std::vector<std::string>{
                  R"({"filePath":"/mnt/media/a.mkv","nodeID":"node-1","workerID":"w1"})"}));
}

TEST_F(FlowPluginCalls, PluginFailureCarriesItsVariables) {
    args.args = {{"inputs", {{"mode", "fail"}}}};
    const SessionResult result = run();
    const auto* error = std::get_if<RunnerCallError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "flow plugin failed on purpose");
    ASSERT_TRUE(error->details);
    // The variables as they stood when the plugin threw, including the seen flag it set, come back
    // in the error details.
    EXPECT_EQ((*error->details)["flowPluginVariables"], (Json{{"v", 1}, {"seen", true}}));
}

TEST_F(FlowPluginCalls, ToolsTheRunnerStartsAreTrackedWhileTheyRun) {
    args.args = {{"inputs", {{"mode", "tool"}}}};
    std::optional<IprocInfo> tracked;
    uint32_t tool_pid = 0;
    // Runs on the plugin's updateWorker call, before the plugin waits for the tool to exit. The
    // tracker snapshot is therefore taken while the tool is running.
    auto handler = std::make_shared<const WorkerUpdateHandler>([&](const Json& m) {
        tool_pid = m["payload"]["toolPid"].get<uint32_t>();
        const ProcInfoMap table = snapshot_process_tracker();
        if (auto it = table.find(std::to_string(tool_pid)); it != table.end()) tracked = it->second;
    });
    const SessionResult result = run_flow_plugin(paths, config, args, handler, {});
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << std::get<RunnerCallError>(result).message;
    ASSERT_TRUE(tracked) << "the running tool is listed";
    // The tool is tracked with its command as execPath and the command plus its argument as
    // filename.
    EXPECT_EQ(tracked->execPath, "sleep");
    EXPECT_EQ(tracked->filename, "sleep 0.3");
    EXPECT_EQ(snapshot_process_tracker().count(std::to_string(tool_pid)), 0u)
        << "its exit removed it";
}

TEST_F(FlowPluginCalls, RunFlowNeedsTheCallProtocol) {
    const FlowRunRequest run = build_run_flow_request(paths, config, args);
    // Sent through the plain bridge call, a flow run is refused, because plugin.runFlow needs the
    // call protocol that the earlier tests reach through run_flow_plugin.
    auto reply = call_plugin_runner_bridge(PLUGIN_RUNNER_SPEC(paths), run.request);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "plugin.runFlow needs the call protocol (VORNU_VASK_STDIO_BRIDGE)");
}

}  // namespace
}  // namespace vornu
