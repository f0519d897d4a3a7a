/*
 * Exercises run_download_plugins_thread against a fake server. Each sync fetches
 * /api/v2/download-plugins with the API key, unpacks the zip over the folder named by pluginsDir,
 * and then calls the encoder check hook. The fixture injects hooks that record pauses instead of
 * sleeping them in full and that count encoder checks. Through swapCalls, tests can refuse hard
 * links, renameat2 or cross-mount renames, forcing the fallback paths of the file swap. The cases
 * cover damaged archives, a symlink at the temporary archive name, a failed undo, failed
 * downloads, a Git working copy, an unreachable server and two concurrent syncs.
 */
#include "node/plugins/download_plugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "tests/support/closed_port.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/refusing_swap_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadPluginsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // pluginsDir points the sync at the temp tree's data/plugins folder, the same path as the
        // plugins member.
        env.set("pluginsDir", plugins.string());
        connection = *parse_server_url(server.base_url(), "key-123");
        paths.appRootDir = VORNU_APP_DIR;
        paths.runtimeExePath = fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime";
        // Each requested pause is recorded under the lock, because OneSyncAtATime runs syncs on
        // two threads. The hook sleeps only 20 ms whatever was asked, so a one-second wait costs
        // the test little.
        hooks.sleep = [this](std::chrono::milliseconds pause) {
            {
                std::lock_guard guard(lock);
                pauses.push_back(pause);
            }
            std::this_thread::sleep_for(20ms);
        };
        // The real encoder test is replaced by a counter, so tests can assert how many syncs
        // reached it.
        hooks.encoder_check = [this](const NodeConfig&, const RuntimePaths&, const Logger&) {
            ++encoder_checks;
        };
    }
    void serve(const Json& reply) { server.set_reply("GET", "/api/v2/download-plugins", reply); }
    // Runs one sync with the fixture's capture logger and hooks.
    void sync() { run_download_plugins_thread(connection, config, paths, capture.logger(), hooks); }
    // A damaged archive leaves the old set whole; a good one then replaces it
    // and adds a plugin new to the folder.
    void damaged_then_good_sync(const test::LogCapture& log) {
        // The node_modules file stands for installed dependencies; the archive does not carry it,
        // and it must survive the swap.
        dir.write_file("data/plugins/Community/Vornu_a.js", "old a");
        dir.write_file("data/plugins/Community/Vornu_b.js", "old b");
        dir.write_file("data/plugins/node_modules/dep/index.js", "installed");
        // The damage goes at offset 100 into new_b's bytes as they appear in the archive. The
        // 256-byte content leaves room for that offset, and the test relies on new_b appearing
        // verbatim in the zip.
        const std::string new_b(256, 'b');
        const fs::path zip = dir.path() / "plugins.zip";
        test::write_zip_archive(zip,
                                {{"Community/Vornu_a.js", "new a", std::nullopt, false, true},
                                 {"Community/Vornu_b.js", new_b, std::nullopt, false, true},
                                 {"Community/Vornu_c.js", "new c", std::nullopt, false, true}});
        const std::string good = test::read_file(zip);
        std::string damaged = good;
        // Only b's data is changed, so its CRC check fails while a's entry is still valid. a stays
        // "old a" only if nothing from the archive is applied when a later entry fails.
        damaged[damaged.find(new_b) + 100] = 'x';

        serve({{"status", 200}, {"bodyBase64", base64_encode(damaged)}});
        run_download_plugins_thread(connection, config, paths, log.logger(), hooks);
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_a.js"), "old a");
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_b.js"), "old b");
        // c is new to the folder and must not appear after the failed sync either.
        EXPECT_FALSE(fs::exists(plugins / "Community" / "Vornu_c.js"));
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "INFO Downloading plugins from server",
                      "ERROR invalid Zip archive: CRC error (entry \"Community/Vornu_b.js\")"}));

        // The same archive, undamaged: all three files are replaced or added.
        serve({{"status", 200}, {"bodyBase64", base64_encode(good)}});
        run_download_plugins_thread(connection, config, paths, log.logger(), hooks);
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_a.js"), "new a");
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_b.js"), new_b);
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_c.js"), "new c");
        // Files the archive does not name, like the installed dependency, stay in place.
        EXPECT_EQ(test::read_file(plugins / "node_modules/dep/index.js"), "installed");
        EXPECT_EQ(log.lines().back(), "INFO Finished downloading plugins from server");
        // Nothing of the staging is left among the plugins.
        std::vector<std::string> names;
        // Listing the top level makes any leftover staging folder or temp archive show up as an
        // extra name.
        for (const auto& entry : fs::directory_iterator(plugins))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Community", "node_modules"}));
    }

    test::TempDir dir;
    fs::path plugins = dir.path() / "data" / "plugins";
    test::EnvGuard env;
    test::FakeServerSession server;
    test::LogCapture capture;
    ServerConnection connection;
    NodeConfig config;
    RuntimePaths paths;
    PluginSyncHooks hooks;
    std::mutex lock;
    // Guarded by lock, because the sleep hook may run on more than one sync thread.
    std::vector<std::chrono::milliseconds> pauses;
    // Atomic because syncs on other threads increment it while the test reads it.
    std::atomic<int> encoder_checks{0};
};

TEST_F(DownloadPluginsTest, ArchiveIsUnpackedOverThePluginsFolder) {
    // A file absent from the archive is kept, because the archive is laid over the folder rather
    // than swapped in for it whole.
    dir.write_file("data/plugins/Community/old.js", "kept");
    serve({{"status", 200},
           {"bodyBase64", base64_encode(test::make_zip({{"Community/Vornu_a.js", "a"},
                                                        {"FlowPlugins/x/1.0.0/index.js", "x"}}))}});
    sync();
    EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_a.js"), "a");
    EXPECT_EQ(test::read_file(plugins / "FlowPlugins/x/1.0.0/index.js"), "x");
    EXPECT_EQ(test::read_file(plugins / "Community" / "old.js"), "kept");
    // The downloaded archive, temp.zip in the plugins folder, is gone after unpacking.
    EXPECT_FALSE(fs::exists(plugins / "temp.zip"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"INFO Downloading plugins from server",
                                        "INFO Finished downloading plugins from server"}));
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key given to parse_server_url is sent as exactly one x-api-key header.
    EXPECT_EQ(test::recorded_header_values(requests[0], "x-api-key"),
              std::vector<std::string>{"key-123"});
    // The encoder check runs once after a successful sync.
    EXPECT_EQ(encoder_checks, 1);
}

TEST_F(DownloadPluginsTest, ArchiveDownloadDoesNotWriteThroughALinkAtItsName) {
    const fs::path outside = dir.write_file("outside.txt", "someone else's file");
    fs::create_directories(plugins);
    // temp.zip is a link pointing outside the plugins folder. The download must replace or remove
    // the link instead of writing through it into the outside file.
    fs::create_symlink(outside, plugins / "temp.zip");
    serve({{"status", 200}, {"bodyBase64", base64_encode(test::make_zip({{"a.js", "a"}}))}});
    sync();
    EXPECT_EQ(test::read_file(outside), "someone else's file");
    EXPECT_EQ(test::read_file(plugins / "a.js"), "a");
    // symlink_status is used so that even a dangling link at that name would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / "temp.zip")));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"INFO Downloading plugins from server",
                                        "INFO Finished downloading plugins from server"}));
}

TEST_F(DownloadPluginsTest, DamagedEntryLeavesTheOldPluginSetWhole) {
    damaged_then_good_sync(capture);
}

TEST_F(DownloadPluginsTest, ASyncFailedWhereLinksOrRenameat2AreRefusedOrAFolderIsAnotherMount) {
    struct Mode {
        std::string name;
        test::RefusingSwapCalls calls;
        // The refusal that shows the row's path was taken.
        std::string refused_call;
        int refused_with;
    };
    // Each row forces one fallback: hard links refused with EPERM, renameat2 reported missing with
    // ENOSYS, or Community treated as another mount so that renames into it fail with EXDEV. In
    // every row, the damaged-then-good sequence must behave exactly as in the normal case.
    const std::vector<Mode> modes{
        {"hard links refused", {.linkError = EPERM}, "link", EPERM},
        {"renameat2 missing", {.noReplaceError = ENOSYS}, "rename_no_replace", ENOSYS},
        {"Community on another file system",
         {.otherMount = plugins / "Community"},
         "rename_no_replace",
         EXDEV},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // Each row starts from an empty data folder, so earlier rows leave nothing behind.
        fs::remove_all(dir.path() / "data");
        hooks.swapCalls = mode.calls.calls();
        // A fresh capture per row keeps the exact log comparison inside damaged_then_good_sync
        // independent of earlier rows.
        damaged_then_good_sync(test::LogCapture());
        // Proves that the row's refusal actually happened; otherwise the row would only retest the
        // normal path.
        EXPECT_GT(mode.calls.log->count(mode.refused_call, mode.refused_with), 0u);
    }
}

TEST_F(DownloadPluginsTest, AFailedUndoDeletedTheOldCopiesItCouldNotPutBack) {
    const std::string archive =
        base64_encode(test::make_zip({{"Community/Vornu_a.js", "new a"}, {"zz.js", "z"}}));
    // Where links are refused the old file is moved aside instead of linked:
    // only its way back may fail, not its way out.
    for (const int link_error : {0, EPERM}) {
        SCOPED_TRACE(link_error == 0 ? "links work" : "links refused");
        fs::remove_all(dir.path() / "data");
        dir.write_file("data/plugins/Community/Vornu_a.js", "old a");
        dir.write_file("data/plugins/zz.js/in_the_way.txt", "a folder where a file goes");
        test::RefusingSwapCalls refusing{.linkError = link_error};
        // Returns EIO only for the rename that would move the "old a" file back to Vornu_a.js, so
        // exactly that restoring step fails and every other call goes through.
        refusing.refuse = [](const std::string& call, const fs::path& from, const fs::path& to) {
            const bool put_back = call == "rename" && to.filename() == "Vornu_a.js" &&
                                  fs::is_regular_file(fs::symlink_status(from)) &&
                                  test::read_file(from) == "old a";
            return put_back ? EIO : 0;
        };
        hooks.swapCalls = refusing.calls();
        serve({{"status", 200}, {"bodyBase64", archive}});
        sync();
        // Exactly one put-back was refused.
        EXPECT_EQ(refusing.log->count("rename", EIO), 1u);
        fs::path kept;
        // The copy that could not be restored is kept in a folder whose name starts with
        // ".vornu-replaced-", directly in the plugins folder.
        for (const auto& entry : fs::directory_iterator(plugins)) {
            if (entry.path().filename().string().rfind(".vornu-replaced-", 0) == 0)
                kept = entry.path();
        }
        ASSERT_FALSE(kept.empty());
        ASSERT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1);
        EXPECT_EQ(test::read_file(fs::directory_iterator(kept)->path()), "old a");
        // The error line gives the failure, the folder holding the kept copies, and the entry that
        // failed.
        EXPECT_EQ(capture.lines().back(),
                  "ERROR Is a directory; some replaced files could not be put back: their old "
                  "copies are kept in " +
                      kept.string() + " (entry \"zz.js\")");

        // The next sync that succeeds removes them.
        fs::remove_all(plugins / "zz.js");
        // Switching back to the real calls lets the second sync succeed.
        hooks.swapCalls = system_folder_swap_calls();
        sync();
        EXPECT_EQ(capture.lines().back(), "INFO Finished downloading plugins from server");
        // A successful sync deletes the folder of kept copies left by the failed one.
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_EQ(test::read_file(plugins / "Community" / "Vornu_a.js"), "new a");
    }
}

TEST_F(DownloadPluginsTest, FailedDownloadsAreLoggedAndLeaveNoArchive) {
    struct Case {
        Json reply;
        std::string error_prefix;
        bool folder_created;
    };
    // A 404 fails before anything is written, so the plugins folder is never created. A 200 with a
    // non-zip body has already created the folder before unpacking fails. Both cases log the start
    // line plus one error line.
    const std::vector<Case> cases{
        {{{"status", 404}, {"body", "missing"}}, "Plugin download failed with HTTP 404", false},
        {{{"status", 200}, {"body", "<html>not a zip</html>"}}, "invalid Zip archive: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_prefix);
        // The folder is removed first so folder_created checks only what this case did.
        fs::remove_all(plugins);
        serve(c.reply);
        const size_t before = capture.lines().size();
        sync();
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(lines[before], "INFO Downloading plugins from server");
        EXPECT_EQ(lines[before + 1].rfind("ERROR " + c.error_prefix, 0), 0u) << lines[before + 1];
        EXPECT_EQ(fs::exists(plugins), c.folder_created);
        EXPECT_FALSE(fs::exists(plugins / "temp.zip"));
    }
    // The encoder check still runs after each failed sync, once per case.
    EXPECT_EQ(encoder_checks, 2);
}

TEST_F(DownloadPluginsTest, GitWorkingCopyIsLeftAlone) {
    // A .git file, not only a folder, is enough to make the sync skip.
    dir.write_file("data/plugins/.git", "gitdir: elsewhere");
    sync();
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{
            "INFO Downloading plugins from server",
            "WARN Git folder exists in plugins path at \"" + plugins.string() + "/.git\"",
            "WARN Skipping plugin download to prevent development changes being overwritten"}));
    // The skip waits one second, which is recorded through the sleep hook.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{1s});
    // No request reaches the server.
    EXPECT_TRUE(server.requests().empty());
    // The encoder check still runs after a skipped sync.
    EXPECT_EQ(encoder_checks, 1);
}

TEST_F(DownloadPluginsTest, UnreachableServerLogsItsErrorAndWritesNothing) {
    const test::ClosedPort closed;
    // Nothing listens on this port, so the request fails when connecting.
    connection = *parse_server_url(closed.base_url(), "key-123");
    sync();
    const auto lines = capture.lines();
    // The start line and one error line. The error text comes from the transport, so only its
    // level is checked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("ERROR ", 0), 0u);
    // Nothing was created on disk.
    EXPECT_FALSE(fs::exists(plugins));
}

TEST_F(DownloadPluginsTest, OneSyncAtATime) {
    // The 600 ms reply delay keeps the first sync busy while the second one starts.
    serve({{"status", 200},
           {"delayMs", 600},
           {"bodyBase64", base64_encode(test::make_zip({{"a.js", "a"}}))}});
    std::thread other([this] { sync(); });
    // Waiting for the first request ensures the second sync starts while the first is still
    // running.
    server.wait_for_requests(1);
    sync();
    other.join();
    // The second sync waited for the first to finish, then downloaded again.
    EXPECT_EQ(server.requests().size(), 2u);
    // The waiting sync went through the sleep hook at least once.
    EXPECT_FALSE(pauses.empty());
    // Start and finish lines never interleave: the second sync begins only after the first has
    // logged its finish.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"INFO Downloading plugins from server",
                                        "INFO Finished downloading plugins from server",
                                        "INFO Downloading plugins from server",
                                        "INFO Finished downloading plugins from server"}));
}

TEST_F(DownloadPluginsTest, RealEncoderCheckRunsOnceAfterTheFirstSync) {
    // The flow helpers' hardware test: no hardware encoder works on a test machine,
    // but it does start the given ffmpeg.
    const std::string hardware_test = R"(
const { execFileSync } = require('child_process');
module.exports = async ({ ffmpegPath }) => {
  execFileSync(ffmpegPath, ['-hide_banner', '-version']);
  return { enabledDevices: [] };
};
)";
    serve({{"status", 200},
           {"bodyBase64",
            base64_encode(test::make_zip(
                {{"FlowPlugins/FlowHelpers/1.0.0/hardwareUtils.test.js", hardware_test}}))}});
    // The test script runs this ffmpeg by name, so it must be on the PATH of the machine running
    // the test.
    config.ffmpegPath = "ffmpeg";
    // No hooks argument is passed, so the real encoder check runs.
    run_download_plugins_thread(connection, config, paths, capture.logger());
    const auto lines = capture.lines();
    // Finds the index of the first "encoder-enabled-working" line, or lines.size() when none was
    // logged.
    const size_t table = [&] {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("INFO encoder-enabled-working,", 0) == 0) return i;
        }
        return lines.size();
    }();
    ASSERT_LT(table, lines.size()) << ::testing::PrintToString(lines);
    // The table starts with libx264 reported as true-true and lists h264_nvenc, and no encoder is
    // reported as false-true.
    EXPECT_EQ(lines[table].rfind("INFO encoder-enabled-working,libx264-true-true,", 0), 0u);
    EXPECT_NE(lines[table].find(",h264_nvenc-"), std::string::npos);
    EXPECT_EQ(lines[table].find("-false-true"), std::string::npos);

    // A second sync does not rerun the encoder tests; "Running encoder tests" appears once across
    // both syncs.
    run_download_plugins_thread(connection, config, paths, capture.logger());
    EXPECT_EQ(capture.count("INFO Running encoder tests"), 1u);
}

}  // namespace
}  // namespace vornu
