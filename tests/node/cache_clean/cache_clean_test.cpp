#include "node/cache_clean/cache_clean.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "core/thread_handler.h"
#include "node/workers/item_files/download_file_from_server.h"
#include "node/workers/state/worker_registry.h"
#include "tests/support/fake_server.h"
#include "tests/support/held_workers.h"
#include "tests/support/job_body_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/long_names.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clips.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Docs = std::vector<Json>;

Json staged_job(const std::string& job_id) {
    return Json{{"_id", "item-" + job_id}, {"job", {{"jobId", job_id}}}};
}

Json library(const std::string& cache, const std::string& folder = "",
             const std::string& name = "lib") {
    return Json{{"_id", name + "-id"}, {"name", name}, {"folder", folder}, {"cache", cache}};
}

std::string sha256_or_missing(const std::string& path) {
    auto digest = sha256_file_hex(path);
    return digest ? *digest : "missing";
}

struct StopCleaner {};

// An unmapped node whose cache is <tmp>/cache, the fake server answering its
// database reads in the order they are queued, and a clock of our own.
struct Rig {
    Rig() {
        context.connection = parse_server_url(server.base_url(), "key").value();
        context.config.nodeType = "unmapped";
        context.config.unmappedNodeCache = root;
        context.logger = log.logger();
        context.running_job_ids = [this] { return running; };
        context.now = [this] { return now; };
        state.last_staged_activity = now;
    }

    // The replies of one pass: the staged items, then the libraries.
    void queue_pass(const Docs& staged, const Docs& libraries = {}) {
        server.queue_replies("POST", "/api/v2/cruddb",
                             {Json{{"body", staged}}, Json{{"body", libraries}}});
    }
    void pass(const Docs& staged, const Docs& libraries = {}) {
        queue_pass(staged, libraries);
        const Status done = clean_unmapped_node_cache(context, state);
        EXPECT_TRUE(done.ok()) << done.error();
    }
    // The collection of each database read so far.
    Lines collections() const {
        Lines read;
        for (const Json& request : server.requests()) {
            const Json body = Json::parse(request["body"].get<std::string>());
            read.push_back(body["data"]["collection"].get<std::string>());
        }
        return read;
    }
    std::string file(const std::string& relative, const std::string& content = "data") const {
        return dir.write_file(relative, content).string();
    }
    std::string path(const std::string& relative) const { return dir.str() + "/" + relative; }
    static bool exists(const std::string& p) {
        return fs::symlink_status(p).type() != fs::file_type::not_found;
    }

    test::FakeServerSession server;
    test::TempDir dir;
    test::LogCapture log;
    const std::string root = dir.str() + "/cache";
    std::chrono::steady_clock::time_point now{1000000s};
    std::vector<std::string> running;
    CacheCleanerContext context;
    CacheCleanerState state;
};

class CleanerRig : public ::testing::Test, public Rig {};

TEST_F(CleanerRig, ThreadRunsOnePassAfterAnotherWithThePauseBetween) {
    queue_pass({});
    server.queue_replies("POST", "/api/v2/cruddb", {Json{{"body", {{"error", "busy"}}}}});
    queue_pass({});
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<size_t> requests_at_pause;
    context.sleep = [&](std::chrono::milliseconds pause) {
        pauses.push_back(pause);
        requests_at_pause.push_back(server.requests().size());
        if (pauses.size() == 3) throw StopCleaner{};
    };
    EXPECT_THROW(run_unmapped_cache_cleaner(context), StopCleaner);

    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(3, CACHE_CLEANER_PAUSE)));
    EXPECT_EQ(requests_at_pause, (std::vector<size_t>{2, 3, 5}));
    EXPECT_EQ(collections(), (Lines{"StagedJSONDB", "LibrarySettingsJSONDB", "StagedJSONDB",
                                    "StagedJSONDB", "LibrarySettingsJSONDB"}));
    EXPECT_EQ(
        log.lines(),
        (Lines{R"(ERROR Unexpected CRUD getAll response for StagedJSONDB: {"error":"busy"})"}));
}

TEST_F(CleanerRig, RestsFrom600sAfterTheLastStagedItem) {
    const std::string stray = file("cache/stray.mkv");
    const auto start = now;
    now = start + 600s;  // no item ever staged: still working at exactly 600 s
    pass({});
    EXPECT_EQ(state.strike_counts, (StrikeCounts{{stray, 1}}));

    now = start + 600s + 1ns;
    server.queue_replies("POST", "/api/v2/cruddb", {Json{{"body", Docs{}}}});
    ASSERT_TRUE(clean_unmapped_node_cache(context, state).ok());
    EXPECT_EQ(collections().size(), 3u);  // the staged items only
    EXPECT_EQ(state.strike_counts, (StrikeCounts{{stray, 1}}));

    now = start + 5000s;
    pass({staged_job("j1")});
    EXPECT_EQ(state.strike_counts, (StrikeCounts{{stray, 2}}));
    now += 600s;
    pass({});
    EXPECT_FALSE(exists(stray));
    EXPECT_EQ(collections().size(), 7u);
}

// What a pass finds in the node's cache and in the library caches below it.
TEST_F(CleanerRig, DeletesAtTheThirdPassWhatNoStagedJobHolds) {
    const std::string kept = file("cache/a.mkv");
    file("cache/a.mkv.vornu", R"({"jobId":"j1"})");
    const std::string unmarked = file("cache/sub/b.mkv");
    const std::string orphan_marker = file("cache/c.mkv.vornu", R"({"jobId":"gone"})");
    file("cache/vornu-workDir2-j9/inside.mkv");  // a work folder of the node's own cache
    file("cache2/vornu-workDir2-j1/out.mkv");
    file("cache2/vornu-workDir2-old/out.mkv");
    file("cache2/plain/out.mkv");
    file("other/vornu-workDir2-old/out.mkv");
    const Docs libraries = {library(root + "2", "", "two"), library(path("other"), "", "other")};
    const Docs staged = {staged_job("j1")};

    pass(staged, libraries);
    pass(staged, libraries);
    for (const auto& p : {unmarked, orphan_marker, path("cache2/vornu-workDir2-old"),
                          path("cache/vornu-workDir2-j9")})
        EXPECT_TRUE(exists(p)) << p;
    pass(staged, libraries);
    EXPECT_FALSE(exists(unmarked));
    EXPECT_FALSE(exists(orphan_marker));
    EXPECT_FALSE(exists(path("cache2/vornu-workDir2-old")));
    EXPECT_FALSE(exists(path("cache/vornu-workDir2-j9")));
    for (const auto& p : {kept, path("cache/a.mkv.vornu"), path("cache2/vornu-workDir2-j1/out.mkv"),
                          path("cache2/plain/out.mkv"), path("other/vornu-workDir2-old/out.mkv")})
        EXPECT_TRUE(exists(p)) << p;
    EXPECT_EQ(log.lines(),
              (Lines{"WARN The following folders/files exist in the transcode cache that are not "
                     "used by Vornu:",
                     "WARN In library \"two\" (two-id) | cache: \"" + root + "2\":",
                     "WARN \"" + root + "2/plain\""}));
}

// A download of a long name leaves a shorter temporary pair: the cleaner
// keeps it for its staged job and takes the pair of a job that is gone.
TEST_F(CleanerRig, ALongNamesShorterDownloadPairStaysWithItsJobAndGoesWithout) {
    const DownloadTempPaths kept = download_temp_paths("cache/" + test::name_of_bytes(249, ".mkv"));
    const DownloadTempPaths gone =
        download_temp_paths("cache/" + test::name_of_bytes(249, ".mkv", "日"));
    file(kept.tempPath, "part");
    file(kept.tempInfoPath, R"({"jobId":"j1"})");
    file(gone.tempPath, "part");
    file(gone.tempInfoPath, R"({"jobId":"gone"})");
    for (int i = 0; i < 3; ++i)
        pass({staged_job("j1")});
    EXPECT_TRUE(exists(path(kept.tempPath)));
    EXPECT_TRUE(exists(path(kept.tempInfoPath)));
    EXPECT_FALSE(exists(path(gone.tempPath)));
    EXPECT_FALSE(exists(path(gone.tempInfoPath)));
}

// Links in the caches go as links; the library they lead to stays byte for byte.
TEST_F(CleanerRig, LinksToTheLibraryGoAsLinks) {
    const std::string library_file = file("library/show/e1.mkv", "episode one");
    file("library/show/e2.mkv", "episode two");
    fs::create_directories(path("cache"));
    fs::create_symlink(library_file, path("cache/e1.mkv"));
    fs::create_directory_symlink(path("library/show"), path("cache/show"));
    fs::create_directories(path("cache/lib/vornu-workDir2-old"));
    fs::create_symlink(library_file, path("cache/lib/vornu-workDir2-old/e1.mkv"));
    fs::create_directory_symlink(path("library/show"), path("cache/lib/vornu-workDir2-old/show"));
    fs::create_directory_symlink(path("library/show"), path("cache/lib/vornu-workDir2-link"));
    const Docs libraries = {library(root + "/lib", path("library"))};

    for (int i = 0; i < 3; ++i)
        pass({}, libraries);
    EXPECT_FALSE(exists(path("cache/e1.mkv")));
    EXPECT_FALSE(exists(path("cache/show")));
    EXPECT_FALSE(exists(path("cache/lib/vornu-workDir2-old")));
    EXPECT_FALSE(exists(path("cache/lib/vornu-workDir2-link")));
    EXPECT_EQ(test::read_file(library_file), "episode one");
    EXPECT_EQ(test::read_file(path("library/show/e2.mkv")), "episode two");
    EXPECT_EQ(log.count("WARN \"" + root + "/lib/vornu-workDir2-link\""), 1u);
}

// Where the cleaner keeps what the server's lists alone would let it delete.
TEST_F(CleanerRig, KeepsWhatBelongsToALibraryARunningJobOrLiesOutsideItsCaches) {
    struct Case {
        const char* name;
        std::function<Docs(Rig&)> setup;  // returns the libraries
        std::function<void(Rig&)> verify;
    };
    const Case cases[] = {
        {"library folder under the cache",
         [](Rig& rig) {
             rig.file("cache/media/show/e1.mkv", "episode");
             rig.file("cache/media/e2.mkv", "episode");
             return Docs{library(rig.root + "/lib", rig.root + "/media")};
         },
         [](Rig& rig) {
             EXPECT_EQ(test::read_file(rig.path("cache/media/show/e1.mkv")), "episode");
             EXPECT_EQ(test::read_file(rig.path("cache/media/e2.mkv")), "episode");
         }},
        // Folder texts a normaliser reads otherwise: guarded as they are named.
        {"library folders with \\ and .. in their names",
         [](Rig& rig) {
             for (const char* folder : {R"(TV\Kids)", R"(..\Films)", "Films..old"}) {
                 rig.file(std::string("cache/") + folder + "/ep.mkv", "episode");
                 rig.file(std::string("cache/") + folder + "/s1/e1.mkv", "episode");
             }
             rig.file(R"(cache/TV\Kids2/stray.mkv)");
             return Docs{library(rig.root + "/lib", rig.root + R"(/TV\Kids)", "tv"),
                         library(rig.root + "/lib", rig.root + R"(/..\Films/)", "films"),
                         library(rig.root + "/lib", rig.root + "/Films..old", "old")};
         },
         [](Rig& rig) {
             for (const char* folder : {R"(TV\Kids)", R"(..\Films)", "Films..old"}) {
                 const std::string base = std::string("cache/") + folder;
                 EXPECT_EQ(test::read_file(rig.path(base + "/ep.mkv")), "episode") << folder;
                 EXPECT_EQ(test::read_file(rig.path(base + "/s1/e1.mkv")), "episode") << folder;
             }
             EXPECT_FALSE(exists(rig.path(R"(cache/TV\Kids2/stray.mkv)")));
         }},
        {"job held by a running worker",
         [](Rig& rig) {
             rig.running = {"running-job"};
             rig.file("cache/w.mkv");
             rig.file("cache/w.mkv.vornu", R"({"jobId":"running-job"})");
             return Docs{};
         },
         [](Rig& rig) {
             EXPECT_TRUE(exists(rig.path("cache/w.mkv")));
             EXPECT_TRUE(exists(rig.path("cache/w.mkv.vornu")));
         }},
        {"cache climbing out with ..",
         [](Rig& rig) {
             rig.file("other/vornu-workDir2-old/out.mkv");
             rig.file("cache/.keep");
             return Docs{library(rig.root + "/../other")};
         },
         [](Rig& rig) { EXPECT_TRUE(exists(rig.path("other/vornu-workDir2-old"))); }},
        {"empty node cache setting",
         [](Rig& rig) {
             rig.context.config.unmappedNodeCache = "";
             rig.file("other/vornu-workDir2-old/out.mkv");
             return Docs{library(rig.path("other"))};
         },
         [](Rig& rig) { EXPECT_TRUE(exists(rig.path("other/vornu-workDir2-old"))); }},
        {"cache named like a work folder",
         [](Rig& rig) {
             rig.file("cache/vornu-workDir2-x/vornu-workDir2-staged/out.mkv");
             return Docs{library(rig.root + "/vornu-workDir2-x/")};
         },
         [](Rig& rig) {
             EXPECT_TRUE(exists(rig.path("cache/vornu-workDir2-x/vornu-workDir2-staged/out.mkv")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const Docs libraries = c.setup(rig);
        for (int i = 0; i < 3; ++i)
            rig.pass({staged_job("staged")}, libraries);
        c.verify(rig);
        EXPECT_TRUE(rig.log.lines().empty());
    }
}

// A FIFO named like a marker is one ERROR line per read; it holds nothing up.
TEST_F(CleanerRig, AFifoMarkerIsUnreadableAndThePassGoesOn) {
    fs::create_directories(path("cache"));
    ASSERT_EQ(::mkfifo(path("cache/a.mkv.vornu").c_str(), 0600), 0);
    const std::string later = file("cache/z.mkv");
    pass({});
    EXPECT_EQ(log.lines(), (Lines{"ERROR not a regular file"}));
    EXPECT_EQ(state.strike_counts.at(later), 1u);
}

// A path that leaves the listing loses its strikes; a failed read or the
// idle gate keeps them all.
TEST_F(CleanerRig, StrikesFollowWhatThePassesList) {
    const std::string video = file("cache/a.mkv");
    pass({});
    pass({});
    fs::rename(video, path("aside.mkv"));
    pass({});
    EXPECT_TRUE(state.strike_counts.empty());
    fs::rename(path("aside.mkv"), video);
    pass({});
    pass({});
    EXPECT_TRUE(exists(video));  // two strikes since it came back

    server.queue_replies("POST", "/api/v2/cruddb",
                         {Json{{"body", Docs{}}}, Json{{"body", "not a list"}}});
    const Status failed = clean_unmapped_node_cache(context, state);
    EXPECT_EQ(failed.error(),
              R"(Unexpected CRUD getAll response for LibrarySettingsJSONDB: "not a list")");
    EXPECT_TRUE(exists(video));  // a failed library read deletes nothing
    EXPECT_EQ(state.strike_counts, (StrikeCounts{{video, 2}}));
    pass({});
    EXPECT_FALSE(exists(video));
}

// What a name read from the disk is, in the node's cache and in a library
// cache below it: itself. Each odd name goes at the third pass, and the file a
// normaliser would have reached through it, outside the cache, stays byte for
// byte.
TEST_F(CleanerRig, OddNamesAreDeletedAsThemselvesNotAsThePathsTheyNormaliseTo) {
    const std::string victim = file("victim.mkv", "the user's file");
    const std::string digest = sha256_or_missing(victim);
    const std::vector<std::string> names = {
        R"(x\..\..\victim.mkv)",
        R"(..\victim.mkv)",
        R"(x\..\..\..\victim.mkv)",
        R"(a\b.mkv)",
        "..victim.mkv",
        "...",
        "trailing dots..",
        "trailing space ",
        "trailing. ",
        "new\nline.mkv",
        "bad\xff\xfe utf8.mkv",
        "\xc3(.mkv",
    };
    const std::vector<std::string> folders = {"cache", "cache/lib"};
    std::vector<std::string> planted;
    for (const auto& folder : folders) {
        for (const auto& name : names)
            planted.push_back(file(folder + "/" + name, "odd"));
        // Work folders named so that a normaliser cuts their job id short.
        fs::create_directories(path(folder + "/vornu-workDir2-staged\\..\\x"));
        planted.push_back(file(folder + "/vornu-workDir2-staged\\..\\x/out.mkv", "out"));
    }
    const Docs libraries = {library(root + "/lib")};

    for (int i = 0; i < 3; ++i)
        pass({staged_job("staged")}, libraries);
    for (const auto& p : planted)
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_FALSE(exists(path("cache/vornu-workDir2-staged\\..\\x")));
    EXPECT_FALSE(exists(path("cache/lib/vornu-workDir2-staged\\..\\x")));
    EXPECT_EQ(sha256_or_missing(victim), digest);
    EXPECT_TRUE(exists(path("cache/lib")));
}

// A job may write a file into the cache before it writes the file's marker:
// while it runs, the file is not struck; once it has ended, it goes at the
// third pass.
TEST_F(CleanerRig, AFileARunningJobWritesBeforeItsMarkerIsNotStruck) {
    const std::string before = file("cache/before.mkv");
    pass({});  // nothing running yet
    running = {"writing-job"};
    const std::string written = file("cache/out/written.mkv", "being written");
    for (int i = 0; i < 4; ++i) {
        pass({});
        EXPECT_TRUE(exists(written)) << i;
    }
    running.clear();
    pass({});
    pass({});
    EXPECT_TRUE(exists(written));
    pass({});
    EXPECT_FALSE(exists(written));
    EXPECT_TRUE(log.lines().empty());
}

// Only what changed since the job may have started is sheltered: an older
// file goes at its third pass while the job runs.
TEST_F(CleanerRig, AnOlderUnmarkedFileIsStillStruckWhileAJobRuns) {
    const std::string older = file("cache/older.mkv");
    const auto real_now = context.wall_now;
    // The first pass happens an hour later: the file is older than that pass.
    context.wall_now = [real_now] { return real_now() + std::chrono::hours(1); };
    pass({});
    running = {"job"};
    pass({});
    EXPECT_TRUE(exists(older));
    pass({});
    EXPECT_FALSE(exists(older));

    // A job already running at the cleaner's first look shelters every unmarked file.
    Rig first_look;
    const std::string kept = first_look.file("cache/kept.mkv");
    first_look.running = {"job"};
    for (int i = 0; i < 3; ++i)
        first_look.pass({});
    EXPECT_TRUE(exists(kept));
}

// Work folders anywhere below the node's cache belong to the node: a folder
// of a job nobody stages or runs goes whole at the third pass, its links as
// links; a staged or running job's folder stays.
TEST_F(CleanerRig, WorkFoldersBelowTheNodeCacheAreRemovedAtTheThirdPass) {
    const std::string outside = file("outside/keep.mkv", "outside");
    const std::string digest = sha256_or_missing(outside);
    file("cache/vornu-workDir2-done/out.mkv", "output");
    file("cache/srv/cache/vornu-workDir2-done2/deep/out.mkv", "output");
    fs::create_symlink(outside, path("cache/vornu-workDir2-done/link.mkv"));
    fs::create_directory_symlink(path("outside"), path("cache/vornu-workDir2-done/dir-link"));
    const std::string staged_out = file("cache/a/vornu-workDir2-staged/out.mkv");
    const std::string running_out = file("cache/b/vornu-workDir2-running/out.mkv");
    running = {"running"};

    for (int i = 0; i < 2; ++i)
        pass({staged_job("staged")});
    EXPECT_TRUE(exists(path("cache/vornu-workDir2-done/out.mkv")));
    pass({staged_job("staged")});
    EXPECT_FALSE(exists(path("cache/vornu-workDir2-done")));
    EXPECT_FALSE(exists(path("cache/srv/cache/vornu-workDir2-done2")));
    EXPECT_TRUE(exists(staged_out));
    EXPECT_TRUE(exists(running_out));
    EXPECT_EQ(sha256_or_missing(outside), digest);
}

// A dangling link in the cache is the node's: removed as a link at the third
// pass, with one line in the log.
TEST_F(CleanerRig, ADanglingLinkIsRemovedAtTheThirdPassAndLoggedOnce) {
    fs::create_directories(path("cache"));
    fs::create_symlink(path("gone.mkv"), path("cache/dangling.mkv"));
    for (int i = 0; i < 5; ++i)
        pass({});
    EXPECT_FALSE(exists(path("cache/dangling.mkv")));
    EXPECT_EQ(log.lines(),
              (Lines{"WARN Removed dangling link \"" + root + "/dangling.mkv\" from the cache"}));
}

// A worker of this unmapped node runs a health check of the fake server's
// item. Its downloaded source and job-info file stay while the item is
// staged, and while the worker still runs it after the server has stopped
// listing it; they go at the third pass once both are over.
TEST(CacheCleanerWithAWorker, KeepsADownloadUntilTheThirdPassAfterItsJob) {
    test::JobBodyRig rig;
    test::StandInTools tools;
    const std::string cache = rig.dir.str() + "/node-cache";
    const std::string gate = rig.dir.str() + "/gate";  // the test opens it
    rig.config.nodeType = "unmapped";
    rig.config.unmappedNodeCache = cache;
    // The scan holds the worker in its tool run until the test opens the gate.
    rig.config.handbrakePath =
        tools.write_tool("HandBrakeCLI", "while [ ! -e " + test::shell_quote(gate) +
                                             " ]; do pause 0.05; done; exit 0");
    const std::string source = "/srv/lib/clip.mkv";
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    rig.server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    rig.server.set_reply(
        "POST", "/api/v2/scan-individual-file",
        {{"status", 200}, {"body", {{"_id", source}, {"file", source}, {"DB", "lib1"}}}});
    const auto server_lists = [&rig](const char* collection, const Docs& docs) {
        rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", collection,
                                        {{"status", 200}, {"body", docs}});
    };
    server_lists("StagedJSONDB", {staged_job("j1")});
    server_lists("LibrarySettingsJSONDB", {library("/srv/cache", "/srv/lib")});
    Json task = test::rig_task(rig, source, {{"handbrakescan", true}});
    task["librarySettings"]["folder"] = "/srv/lib";
    task["librarySettings"]["cache"] = "/srv/cache";
    task["outObj"]["workDir"] = "/srv/cache/vornu-workDir2-j1";

    // The worker runs registered, as the node runs it; the cleaner reads the
    // jobs of the registry's workers.
    std::mutex registry_lock;
    WorkerRegistry registry;
    rig.make_state("healthcheckcpu");
    {
        auto thread = spawn_thread("", [&rig, task] { rig.run_loop(task); });
        ASSERT_TRUE(thread.ok());
        insert_worker_entry(registry, "w1", WorkerEntry{rig.state, std::move(*thread)});
    }
    // Whatever the test finds, the tool is let go and the worker joined
    // before the rig goes.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } let_go{[&] {
        rig.dir.write_file("gate", "");
        ThreadHandle& thread = registry.at("w1").thread;
        if (thread.joinable()) thread.join();
    }};
    CacheCleanerContext context;
    context.connection = rig.connection;
    context.config = rig.config;
    context.logger = rig.log.logger();
    context.running_job_ids = [&] {
        std::lock_guard lock(registry_lock);
        return running_job_ids(registry);
    };
    const auto now = std::chrono::steady_clock::time_point{1000000s};
    context.now = [now] { return now; };
    CacheCleanerState state;
    state.last_staged_activity = now;
    const std::string downloaded = cache + source;
    const std::string marker = downloaded + ".vornu";
    const auto passes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Status done = clean_unmapped_node_cache(context, state);
            EXPECT_TRUE(done.ok()) << done.error();
        }
        return Rig::exists(downloaded) && Rig::exists(marker);
    };

    for (int i = 0; i < 1200 && tools.calls("HandBrakeCLI").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(tools.calls("HandBrakeCLI").empty());
    EXPECT_TRUE(passes(3)) << "while staged";
    server_lists("StagedJSONDB", {});
    EXPECT_TRUE(passes(3)) << "while the worker runs";

    rig.dir.write_file("gate", "");
    ASSERT_TRUE(test::wait_until_finished(registry.at("w1").thread, 60s));
    ASSERT_TRUE(rig.item_end().is_object());
    EXPECT_EQ(rig.item_end()["status"], "healthcheckSuccess");
    EXPECT_TRUE(passes(2)) << "two passes after the job";
    passes(1);
    EXPECT_FALSE(Rig::exists(downloaded));
    EXPECT_FALSE(Rig::exists(marker));
}

// A whole unmapped transcode against the fake server: download, transcode,
// upload. Three passes after the item ended leave no copy, marker or work
// folder of the job in the cache, and nothing outside the cache is touched:
// neither a planted file a normaliser would reach through an odd name, nor a
// link's target.
TEST(CacheCleanerWithAWorker, AFinishedUnmappedItemLeavesNothingOfItsJobInTheCache) {
    test::JobBodyRig rig;
    const std::string cache = rig.dir.str() + "/node-cache";
    rig.config.nodeType = "unmapped";
    rig.config.unmappedNodeCache = cache;
    const std::string clip = test::test_clip({.size = test::ClipSize::P480, .seconds = 1});
    const std::string source = "/srv/lib/clip.mkv";
    rig.server.set_reply("POST", "/api/v2/file/download", {{"status", 200}, {"bodyFile", clip}});
    rig.server.receive_uploads("/api/v2/file/upload");
    rig.server.set_reply("POST", "/api/v2/file/upload", {{"status", 200}, {"body", "ok"}});
    rig.server.set_reply(
        "POST", "/api/v2/scan-individual-file",
        {{"status", 200}, {"body", {{"_id", source}, {"file", source}, {"DB", "lib1"}}}});
    Json settings = {{"decisionMaker", {{"settingsVideo", true}}},
                     {"ffmpeg", true},
                     {"preset", "-y<io>-map 0 -c:v libx264 -preset ultrafast -threads 2 -c:a copy"},
                     {"container", ".mkv"}};
    Json task = test::rig_task(rig, source, settings);
    task["librarySettings"]["folder"] = "/srv/lib";
    task["librarySettings"]["cache"] = "/srv/cache";
    task["outObj"]["workDir"] = "/srv/cache/vornu-workDir2-j1";

    const std::string victim = rig.dir.write_file("outside/victim.mkv", "victim").string();
    const std::string target = rig.dir.write_file("outside/target.mkv", "target").string();
    const std::string victim_digest = sha256_or_missing(victim);
    const std::string target_digest = sha256_or_missing(target);
    rig.dir.write_file(R"(node-cache/x\..\..\outside\victim.mkv)", "odd");
    fs::create_symlink(target, cache + "/link.mkv");

    rig.run_task("transcodecpu", task);
    const Json end = rig.item_end();
    ASSERT_TRUE(end.is_object());
    ASSERT_EQ(end["status"], "transcodeSuccess") << end["stagedLog"];
    ASSERT_TRUE(fs::exists(cache + source));
    ASSERT_TRUE(fs::exists(cache + "/srv/cache/vornu-workDir2-j1"));

    rig.server.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "StagedJSONDB",
                                    {{"status", 200}, {"body", Docs{}}});
    rig.server.set_reply_for_member(
        "POST", "/api/v2/cruddb", "/data/collection", "LibrarySettingsJSONDB",
        {{"status", 200}, {"body", Docs{library("/srv/cache", "/srv/lib")}}});
    CacheCleanerContext context;
    context.connection = rig.connection;
    context.config = rig.config;
    context.logger = rig.log.logger();
    const auto now = std::chrono::steady_clock::time_point{1000000s};
    context.now = [now] { return now; };
    CacheCleanerState state;
    state.last_staged_activity = now;
    for (int i = 0; i < 3; ++i) {
        const Status done = clean_unmapped_node_cache(context, state);
        ASSERT_TRUE(done.ok()) << done.error();
    }
    // Folders the copy was downloaded into may stay, empty.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        const std::string found = entry.path().string();
        if (!entry.is_directory() || entry.is_symlink() ||
            found.find("vornu-workDir2") != std::string::npos)
            left.push_back(found);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(sha256_or_missing(victim), victim_digest);
    EXPECT_EQ(sha256_or_missing(target), target_digest);
}

}  // namespace
}  // namespace vornu
