#include "node/main2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/env.h"
#include "core/json.h"
#include "node/configs/config_handler.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

struct NodeRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the staged node binary with its data under `root` and the extra variables.
NodeRun run_node(const TempDir& tmp, const std::map<std::string, std::string>& extra) {
    const std::string program = VORNU_APP_DIR "/srcug/vask/Vornu_Node";
    const std::string outPath = (tmp.path() / "stdout.txt").string();
    const std::string errPath = (tmp.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> envStrings = env_for_child(extra);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    NodeRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = read_file(outPath);
    run.err = read_file(errPath);
    return run;
}

// The node's configuration variables are cleared so only the test's reach the child.
class NodeStartup : public ::testing::Test {
  protected:
    NodeStartup() {
        for (auto key : NODE_CONFIG_KEYS)
            env.unset(std::string(key));
        for (const char* key : {"vornuConfig", "maxLogSizeMB", "inContainer", "VORNU_FLATPAK",
                                "DATA", "pluginsDir", "debugBlocking"})
            env.unset(key);
    }

    std::string root() const { return (tmp.path() / "root").string(); }
    std::string config_file() const { return root() + "/configs/Vornu_Node_Config.json"; }
    std::string log_file() const { return root() + "/logs/Vornu_Node_Log.txt"; }

    // Each text must follow the previous one in `log`.
    static void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& text : texts) {
            const size_t found = log.find(text, at);
            ASSERT_NE(found, std::string::npos)
                << "missing after offset " << at << ": " << text << "\n"
                << log;
            at = found + text.size();
        }
    }

    EnvGuard env;
    TempDir tmp;
};

TEST_F(NodeStartup, FirstStartLoadsTheConfigurationAndLogsItMasked) {
    const std::string secret = "e2e-secret-api-key-0123";
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()}, {"apiKey", secret}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const std::string log = read_file(log_file());
    expect_in_order(log, {
                             "[INFO] Vornu_Node - Logger started\n",
                             "[INFO] Vornu_Node - Starting Vornu_Node_Vask\n",
                             "[INFO] Vornu_Node - Config path: \"" + config_file() + "\"\n",
                             "[INFO] Vornu_Node - {\n  \"nodeName\": ",
                             "\n  \"apiKey\": \"*****\",\n",
                             "\n  \"nodeID\": ",
                             "\n}\n",
                             "[INFO] Vornu_Node - Config validation passed\n",
                             "[WARN] Vornu_Node - ",
                         });
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(run.out.find(secret), std::string::npos);

    const std::string saved = read_file(config_file());
    EXPECT_EQ(saved.rfind("{\n  \"startPaused\": false,\n  \"nodeName\": ", 0), 0u) << saved;
    EXPECT_EQ(saved.back(), '}');
    const Json file = Json::parse(saved);
    EXPECT_EQ(file.size(), 17u);
    EXPECT_EQ(file["apiKey"], secret);  // an environment value persists in the file
    EXPECT_NE(saved.find("\"priority\": -1.0,"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() + "/configs"), fs::directory_iterator()),
              1);
}

TEST_F(NodeStartup, BadOverrideEndsTheStartWithoutSavingIt) {
    const NodeRun run = run_node(tmp, {{"rootDataPath", root()}, {"pollInterval", "abc"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Vornu_Node_Vask failed: invalid type: string \"abc\", expected u64\n");
    EXPECT_FALSE(fs::exists(config_file()));
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Starting Vornu_Node_Vask"), std::string::npos);
    EXPECT_EQ(log.find("Config validation passed"), std::string::npos);
}

}  // namespace
}  // namespace vornu
