// The working file made present: the decisions on temporary trees against
// the fake server, and the retries with their pauses.
#include "node/workers/item_files/ensure_local_job_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/job_reports.h"
#include "tests/support/log_capture.h"
#include "tests/support/long_names.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The job record every call hands over; its "jobId" "j1" is what the job-info files written and
// the report lines expected below name.
const Json kJob = {{"jobId", "j1"}};

// Each test gets a temporary tree with "cache" and "lib" folders, an environment with an empty
// vornuConfig, a captured logger, and a list of the pauses the retry loop asked for instead of
// real sleeps.
class LocalJobFile : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("vornuConfig", "{}");
        // Deletions are logged at ERROR only with verboseLogs set (see the last test), so the
        // cases below expect that line to be absent.
        env.unset("verboseLogs");
        cache = (dir.path() / "cache").string();
        library = (dir.path() / "lib").string();
        fs::create_directories(cache);
        fs::create_directories(library);
    }

    // A fresh server that serves "fresh" for every download.
    std::unique_ptr<test::FakeServerSession> new_server() const {
        auto server = std::make_unique<test::FakeServerSession>();
        // The wildcard reply answers the other posts, such as job reports, with an empty object.
        // The download route below overrides it, so every fetched file holds "fresh", the content
        // the cases expect after a fetch.
        server->set_reply("POST", "*", {{"status", 200}, {"body", Json::object()}});
        server->set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"body", "fresh"}});
        return server;
    }

    // Connects to the fake server with key "key" and runs the function under test as node "n1" and
    // worker "w1". Leaving server_path unset makes the download ask for the local path in the
    // server's view, as ServerPathIs... shows.
    Status ensure(const test::FakeServerSession& server, const NodeConfig& config,
                  const std::string& path, const std::string& original,
                  std::optional<std::string> server_path = std::nullopt,
                  const std::string& library_folder = "") {
        const ServerConnection connection = *parse_server_url(server.base_url(), "key");
        return ensure_local_job_file({.connection = connection,
                                      .nodeConfig = config,
                                      .logger = log.logger(),
                                      .localPath = path,
                                      .originalPath = original,
                                      .libraryFolder = library_folder,
                                      .nodeID = "n1",
                                      .workerId = "w1",
                                      .job = kJob,
                                      .serverPath = std::move(server_path),
                                      .sleep = [this](std::chrono::milliseconds pause) {
                                          // The injected sleep only records the pause in
                                          // milliseconds, so retry tests run at once and can
                                          // compare the back-off sequence; pauses accumulate over
                                          // all calls in a test.
                                          pauses.push_back(pause.count());
                                      }});
    }

    // The only translator maps the server's "/srv/lib" to this test's lib folder, so lib/sub/a.mkv
    // is "/srv/lib/sub/a.mkv" to the server. cache_setting becomes the node's unmapped cache
    // folder; an empty one holds no file.
    NodeConfig node(const std::string& type, const std::string& cache_setting) const {
        NodeConfig config;
        config.nodeType = type;
        config.unmappedNodeCache = cache_setting;
        config.pathTranslators = test::translators({{"/srv/lib", library}});
        return config;
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
    std::string cache;
    std::string library;
    std::vector<int64_t> pauses;
};

TEST_F(LocalJobFile, DecisionsOnPresentAndMissingFiles) {
    const std::string lib_file = dir.write_file("lib/a.mkv", "library").string();
    const std::string mine = dir.write_file("cache/mine.mkv", "mine").string();
    // The ".vornu" file beside a file is its job-info file; its jobId decides whether a cached
    // copy belongs to j1.
    dir.write_file("cache/mine.mkv.vornu", R"({"jobId":"j1"})");
    const std::string other = dir.write_file("cache/other.mkv", "other").string();
    dir.write_file("cache/other.mkv.vornu", R"({"jobId":"j2"})");
    const std::string unmarked = dir.write_file("cache/unmarked.mkv", "unmarked").string();
    // A path inside a "vornu-workDir2-" folder is used as it stands: no job-info check, no
    // deletion, as its case expects.
    const std::string work = dir.write_file("cache/vornu-workDir2-j9/w.mkv", "work").string();
    const std::string outside = dir.write_file("lib/b.mkv", "outside").string();
    const std::string link = cache + "/link.mkv";
    // A link inside the cache that points out of it: the case expects it kept and read through,
    // with its target still holding "outside".
    fs::create_symlink(outside, link);
    // A folder with a media-file name. Its case expects the deletion lines and then the error "Is
    // a directory", with the folder's content left in place.
    const std::string folder =
        dir.write_file("cache/folder.mkv/inner.bin", "inner").parent_path().string();
    const std::string missing = library + "/missing.mkv";
    // A library folder that lies inside the cache: its files have no
    // job-info file. A link of the cache to one of them is only a link.
    const std::string cached_library = cache + "/lib";
    const std::string cached_original =
        dir.write_file("cache/lib/original.mkv", "original").string();
    // A link inside the cache to a file of a library folder inside the cache. Unlike the file
    // itself, the link is deleted and replaced by a fetched copy, while cached_original keeps
    // "original".
    const std::string original_link = cache + "/original-link.mkv";
    fs::create_symlink(cached_original, original_link);

    // "{P}" is filled with the case's path by the loop below.
    const std::string download = "File \"{P}\" not found. Downloading from server";
    const std::vector<std::string> fetched = {download, "Download complete, renaming temp file",
                                              "Download and verification complete"};
    const std::vector<std::string> deleted = {
        "File found locally but does not belong to current job. Deleting",
        "File \"{P}\" does not belong to job j1, deleting"};
    const std::string kept =
        "File \"{P}\" does not belong to job j1 but lies outside the node cache \"{C}\"; keeping "
        "it";
    const std::string kept_in_library =
        "File \"{P}\" does not belong to job j1 but lies in the library folder \"{L}\"; keeping "
        "it";
    // Taking `a` by value keeps the shared line lists unchanged when a case joins the deletion
    // lines with the fetch lines.
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    struct Case {
        const char* name;
        const char* node_type;
        std::string path;
        std::string original;
        std::string cache_setting;
        std::vector<std::string> lines;  // "{P}": the path, "{C}": the cache, "{L}": the library
        std::string content;             // of the path afterwards
        std::string error;
        std::string library_folder = "";  // as the node sees it
    };
    // In the case of a library folder inside the cache, the library folder is spelled with "./"
    // and "../". The file is still kept, so the folder check compares normalised paths; its {L}
    // shows the spelling as given.
    const std::vector<Case> cases = {
        {"mapped original",
         "mapped",
         lib_file,
         lib_file,
         cache,
         {"mapped node, file is original, no need to download"},
         "library",
         ""},
        {"unmapped, own job",
         "unmapped",
         mine,
         lib_file,
         cache,
         {"File found locally and belongs to current job", "File found locally"},
         "mine",
         ""},
        {"unmapped, another job inside the cache", "unmapped", other, lib_file, cache,
         concat(deleted, fetched), "fresh", ""},
        {"unmapped, no job-info file inside the cache", "unmapped", unmarked, lib_file, cache,
         concat(deleted, fetched), "fresh", ""},
        {"work folder path used unchanged",
         "unmapped",
         work,
         lib_file,
         cache,
         {"File found locally"},
         "work",
         ""},
        {"mapped, missing and not the original", "mapped", missing, lib_file, cache, fetched,
         "fresh", ""},
        {"unmapped, outside the cache",
         "unmapped",
         lib_file,
         outside,
         cache,
         {kept, "File found locally"},
         "library",
         ""},
        {"unmapped, through a link leaving the cache",
         "unmapped",
         link,
         lib_file,
         cache,
         {kept, "File found locally"},
         "outside",
         ""},
        {"unmapped, empty cache setting",
         "unmapped",
         lib_file,
         outside,
         "",
         {kept, "File found locally"},
         "library",
         ""},
        {"unmapped, a file of a library folder inside the cache",
         "unmapped",
         cached_original,
         cached_original,
         cache,
         {kept_in_library, "File found locally"},
         "original",
         "",
         cache + "/./lib/../lib"},
        {"unmapped, a link of the cache to a library file is replaced, not followed", "unmapped",
         original_link, cached_original, cache, concat(deleted, fetched), "fresh", "",
         cached_library},
        {"unmapped, a folder at the path", "unmapped", folder, lib_file, cache, deleted, "",
         "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, so the report lines compared are only those of this case.
        const auto server = new_server();
        const Status done = ensure(*server, node(c.node_type, c.cache_setting), c.path, c.original,
                                   std::nullopt, c.library_folder);
        // An empty expected error means the call must succeed and leave the expected content at
        // the path.
        if (c.error.empty()) {
            ASSERT_TRUE(done.ok()) << done.error();
            EXPECT_EQ(test::read_file(c.path), c.content);
        } else {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error(), c.error);
        }
        std::vector<std::string> expected;
        // Each placeholder is replaced at its first occurrence only. For example, the kept line of
        // "outside the cache" becomes the text with lib_file for {P} and the cache folder for {C};
        // every line then gets the "Worker[w1]:" prefix.
        for (std::string line : c.lines) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{P}", c.path},
                                             {"{C}", c.cache_setting},
                                             {"{L}", c.library_folder}})
                if (const size_t at = line.find(key); at != std::string::npos)
                    line.replace(at, key.size(), value);
            expected.push_back("Worker[w1]:" + line);
        }
        // Waits until as many report lines as expected have arrived and compares the whole list,
        // so an extra, missing or reordered line fails.
        EXPECT_EQ(test::wait_for_job_report_lines(*server, expected.size()), expected);
    }
    // What was fetched names its job; what was kept is untouched, links included.
    EXPECT_EQ(test::read_file(other + ".vornu"), R"({"jobId":"j1"})");
    EXPECT_EQ(test::read_file(unmarked + ".vornu"), R"({"jobId":"j1"})");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(outside), "outside");
    EXPECT_EQ(test::read_file(folder + "/inner.bin"), "inner");
    EXPECT_EQ(test::read_file(cached_original), "original");
    // The keep warning naming the cache appears once, although lib_file is kept twice: with the
    // empty cache setting, {C} is empty, so that warning's text differs.
    EXPECT_EQ(log.count("WARN " + std::string("File \"") + lib_file +
                        "\" does not belong to job j1 but lies outside the node cache \"" + cache +
                        "\"; keeping it"),
              1u);
}

// On an unmapped node the item's library path is the node's own translated
// copy: a copy another job left there (older bytes, that job's marker) is
// deleted and fetched again, and then names this job.
TEST_F(LocalJobFile, AStaleCopyOfAnotherJobAtTheItemsOwnPathIsFetchedAgain) {
    // The copy lies at the server path "/srv/lib/a.mkv" placed under the cache folder, with a
    // marker of job j0.
    const std::string copy = dir.write_file("cache/srv/lib/a.mkv", "stale bytes").string();
    dir.write_file("cache/srv/lib/a.mkv.vornu", R"({"jobId":"j0"})");
    const auto server = new_server();
    // Local and original path are both the copy, and the library folder comes from
    // library_folder_on_node for a library at "/srv/lib". Being the original does not save it:
    // j0's marker makes it deleted and fetched.
    ASSERT_TRUE(ensure(*server, node("unmapped", cache), copy, copy, "/srv/lib/a.mkv",
                       library_folder_on_node(node("unmapped", cache), {{"folder", "/srv/lib"}}))
                    .ok());
    EXPECT_EQ(test::read_file(copy), "fresh");
    EXPECT_EQ(test::read_file(copy + ".vornu"), R"({"jobId":"j1"})");
    size_t downloads = 0;
    // Exactly one download request: the deletion is followed by a single fetch.
    for (const Json& record : server->requests())
        downloads += record["path"] == "/api/v2/file/download";
    EXPECT_EQ(downloads, 1u);
}

TEST_F(LocalJobFile, ServerPathIsTheGivenOneOrTheLocalPathInTheServersView) {
    const NodeConfig config = node("mapped", cache);
    const auto server = new_server();
    // No server path and no original: the local path is translated back through "/srv/lib", giving
    // "/srv/lib/sub/a.mkv".
    ASSERT_TRUE(ensure(*server, config, library + "/sub/a.mkv", "").ok());
    // A given server path is sent as is, although the local cache path has no translation.
    ASSERT_TRUE(ensure(*server, config, cache + "/b.mkv", "", "/srv/given/b.mkv").ok());
    std::vector<std::string> paths;
    for (const Json& record : server->requests())
        if (record["path"] == "/api/v2/file/download")
            paths.push_back(Json::parse(record["body"].get<std::string>())["filePath"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/srv/lib/sub/a.mkv", "/srv/given/b.mkv"}));
}

TEST_F(LocalJobFile, ThreeFailuresThenASuccessWaitOneTwoFourSeconds) {
    const auto server = new_server();
    // Three queued replies are used up in order before the "fresh" fallback: a 500, a 200 whose
    // 10-byte body is short of its declared length of 20, and a 503. Each failure is followed by a
    // pause.
    server->queue_replies("POST", "/api/v2/file/download",
                          {{{"status", 500}, {"body", "busy"}},
                           {{"status", 200},
                            {"action", "short-body"},
                            {"contentLength", "20"},
                            {"body", "0123456789"}},
                           {{"status", 503}, {"body", "later"}}});
    const std::string path = cache + "/a.mkv";
    ASSERT_TRUE(ensure(*server, node("unmapped", cache), path, "").ok());
    // The pause doubles from one second: 1000, 2000, then 4000 ms before the fourth, successful
    // attempt.
    EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 4000}));
    EXPECT_EQ(test::read_file(path), "fresh");
    std::vector<std::string> names;
    // Only the file and its job-info file remain, so the short body left no temporary file behind.
    for (const auto& entry : fs::directory_iterator(cache))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.mkv", "a.mkv.vornu"}));
}

TEST_F(LocalJobFile, FiveFailuresGiveTheLastErrorLoggedAndReported) {
    const auto server = new_server();
    // Every download fails, so all five attempts fail, with four pauses between them, doubling to
    // 8000 ms. The returned error is the last attempt's text.
    server->set_reply("POST", "/api/v2/file/download", {{"status", 500}, {"body", "down"}});
    const std::string path = cache + "/a.mkv";
    const Status done = ensure(*server, node("unmapped", cache), path, "");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Server returned HTTP 500: down");
    EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 4000, 8000}));
    EXPECT_EQ(log.count("ERROR Download failed after 5 retries: Server returned HTTP 500: down"),
              1u);
    const auto lines = test::wait_for_job_report_line(
        *server,
        "Worker[w1]:[-error-] Download failed after 5 retries: Server returned HTTP 500: down");
    // The failure line must be the last report line the server received.
    EXPECT_EQ(
        lines.back(),
        "Worker[w1]:[-error-] Download failed after 5 retries: Server returned HTTP 500: down");
    // No partial file and no job-info file remain in the cache.
    EXPECT_TRUE(fs::is_empty(cache));
}

// "{P}.vornu" of a name longer than 249 bytes cannot be made, and the
// server names the file: the node refuses it rather than delete a copy it
// cannot tell the job of, or fetch one it cannot mark.
TEST_F(LocalJobFile, ANameWithNoRoomForItsJobInfoFileIsRefusedAndNothingIsDeletedOrFetched) {
    // A 250-byte name: its job-info name adds ".vornu", 6 bytes, for 256, one over the 255-byte
    // limit the message states.
    const std::string name = test::name_of_bytes(250, ".mkv", "é");
    const std::string present = dir.write_file("cache/present/" + name, "copy").string();
    struct Case {
        const char* node_type;
        std::string path;
    };
    // A present copy on an unmapped node, and a missing file on an unmapped and on a mapped node,
    // all refused with the same message.
    const Case cases[] = {{"unmapped", present},
                          {"unmapped", cache + "/missing/u/" + name},
                          {"mapped", cache + "/missing/m/" + name}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto server = new_server();
        const Status done = ensure(*server, node(c.node_type, cache), c.path, "");
        ASSERT_FALSE(done.ok());
        const std::string text = "File name too long: the job-info file \"" + c.path +
                                 ".vornu\" that the node keeps beside the file would have a name "
                                 "of 256 bytes, over the limit of 255 bytes for a file name";
        EXPECT_EQ(done.error(), text);
        EXPECT_EQ(log.count("ERROR " + text), 1u);
        EXPECT_EQ(test::wait_for_job_report_lines(*server, 1),
                  std::vector<std::string>{"Worker[w1]:[-error-] " + text});
        // No download was requested in any case.
        for (const Json& record : server->requests())
            EXPECT_NE(record["path"], "/api/v2/file/download");
    }
    EXPECT_EQ(test::read_file(present), "copy");
    // Nothing was created for the missing paths, not even their parent folders.
    EXPECT_FALSE(fs::exists(cache + "/missing"));
}

TEST_F(LocalJobFile, VerboseLogsAlsoLogTheDeletion) {
    env.set("verboseLogs", "true");
    const std::string other = dir.write_file("cache/other.mkv", "other").string();
    const auto server = new_server();
    ASSERT_TRUE(ensure(*server, node("unmapped", cache), other, "").ok());
    // With verboseLogs set, the deletion line also reaches the node's log at ERROR, exactly once.
    EXPECT_EQ(log.count("ERROR File \"" + other + "\" does not belong to job j1, deleting"), 1u);
}

}  // namespace
}  // namespace vornu
