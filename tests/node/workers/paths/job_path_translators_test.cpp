// The translators of one job (mapped, unmapped, the environment list) and the
// round-trip check of a job's paths before it runs.
#include "node/workers/paths/job_path_translators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config/env_config.h"
#include "node/utils/request_queue.h"
#include "node/workers/paths/path_translator.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/poll_until.h"
#include "tests/support/records.h"

namespace vornu {
namespace {

using test::translators;

using namespace std::chrono_literals;

// Flattens each translator to its (server, node) pair and drops every other member, such as extra,
// so the expectations below compare only the two sides.
std::vector<std::pair<std::string, std::string>> sides(const std::vector<IpathTranslators>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : list)
        out.emplace_back(t.server, t.node);
    return out;
}

using Sides = std::vector<std::pair<std::string, std::string>>;

// The server side is the folder's first level as written, with leading slashes and a drive colon
// kept. The node side is the cache root, a slash, then that level with every non-alphanumeric
// character removed. For example, "/my-lib_1/x" gives server "/my-lib_1" and node "R/mylib1". A
// folder of "" or "/" has no first level, so it gives an empty server side and node "R/".
TEST(MakeUnmappedTranslator, FirstLevelOfTheFolder) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/mnt/user/media", "/mnt", "R/mnt"},
        {"//nas/share/tv", "//nas", "R/nas"},
        {"C:/Videos/TV", "C:", "R/C"},
        {"media", "media", "R/media"},
        {"media/sub", "media", "R/media"},
        {"/mnt", "/mnt", "R/mnt"},
        {"/", "", "R/"},
        {"", "", "R/"},
        {"/my-lib_1/x", "/my-lib_1", "R/mylib1"},
    };
    for (const auto& [folder, server, node] : cases) {
        IpathTranslators t = make_unmapped_translator(folder, "R");
        EXPECT_EQ(t.server, server) << folder;
        EXPECT_EQ(t.node, node) << folder;
    }
}

// The folder and the cache each add one translator to the list, unless a translator with that
// server side is already there. "/mnt/user/media" and "/mnt/cache/tr" both give "/mnt", so only
// one entry is added. A configured "/mnt" entry keeps its own node text and blocks the new one.
TEST(BuildUnmappedPathTranslators, AppendsFolderAndCacheOnce) {
    struct Case {
        const char* name;
        std::string folder;
        std::string cache;
        std::vector<IpathTranslators> list;
        Sides expected;
    };
    const std::vector<Case> cases = {
        {"same first level", "/mnt/user/media", "/mnt/cache/tr", {}, {{"/mnt", "R/mnt"}}},
        {"two levels",
         "/media/lib",
         "/cache/tr",
         {},
         {{"/media", "R/media"}, {"/cache", "R/cache"}}},
        {"existing server text kept",
         "/mnt/lib",
         "/tmp/c",
         translators({{"/mnt", "/elsewhere"}}),
         {{"/mnt", "/elsewhere"}, {"/tmp", "R/tmp"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_unmapped_path_translators(c.folder, c.cache, "R", c.list);
        EXPECT_EQ(sides(built.list), c.expected);
        // built.folder and built.cache keep the translators made for the two paths even when the
        // list skipped them. In the third case built.folder.server is still "/mnt" while the list
        // holds "/mnt" -> "/elsewhere".
        EXPECT_EQ(built.folder.server, make_unmapped_translator(c.folder, "R").server);
        EXPECT_EQ(built.cache.server, make_unmapped_translator(c.cache, "R").server);
    }
}

// A mapped node uses its configured pathTranslators as they are. An unmapped node builds them from
// the library's folder and cache under unmappedNodeCache.
TEST(JobPathTranslators, MappedAndUnmappedNodes) {
    NodeConfig mapped;
    mapped.pathTranslators = translators({{"/media", "/mnt/nas/media"}});
    const Json library = {{"folder", "/mnt/user/media"}, {"cache", "/mnt/cache/tr"}};
    EXPECT_EQ(sides(job_path_translators(mapped, library)), (Sides{{"/media", "/mnt/nas/media"}}));

    // This config has no configured translators, so any fallback to the configured list shows up
    // as an empty result.
    NodeConfig unmapped;
    unmapped.nodeType = "unmapped";
    unmapped.unmappedNodeCache = "R";
    // The folder and cache share the first level "/mnt", so the list holds a single pair.
    EXPECT_EQ(sides(job_path_translators(unmapped, library)), (Sides{{"/mnt", "R/mnt"}}));
    // A library already inside the cache (plain byte prefix) keeps the configured list.
    EXPECT_EQ(sides(job_path_translators(unmapped, {{"folder", "R/lib"}, {"cache", "/c"}})),
              Sides{});
    // Only exactly "unmapped" is unmapped.
    NodeConfig upper = unmapped;
    // The nodeType comparison is case-sensitive, so "Unmapped" takes the mapped branch and returns
    // the empty configured list.
    upper.nodeType = "Unmapped";
    EXPECT_EQ(sides(job_path_translators(upper, library)), Sides{});
}

// On an unmapped node, the pathTranslators array exported into vornuConfig replaces the configured
// list. Entries with an empty side are dropped. When nothing usable is left, or the value is not
// an array, or an item is not readable, the configured {"/conf", "/c"} is used instead.
TEST(GetPathTranslators, EnvironmentListOnUnmappedNodesOnly) {
    test::EnvGuard env;
    NodeConfig config;
    config.nodeType = "unmapped";
    config.pathTranslators = translators({{"/conf", "/c"}});
    struct Case {
        const char* name;
        const char* entry;  // the "pathTranslators" value in vornuConfig; null: none
        Sides expected;
    };
    const Case cases[] = {
        {"usable list",
         R"([{"server":"/mnt","node":"R/mnt"},{"server":"","node":"R/x"}])",
         {{"/mnt", "R/mnt"}}},
        {"only empty sides", R"([{"server":"","node":"R/x"}])", {{"/conf", "/c"}}},
        {"empty array", "[]", {{"/conf", "/c"}}},
        {"not an array", R"({"server":"/mnt","node":"R"})", {{"/conf", "/c"}}},
        {"unreadable item", R"([{"server":1,"node":"R"}])", {{"/conf", "/c"}}},
        {"missing", nullptr, {{"/conf", "/c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass exports a whole new object. The "missing" case then expects the fallback, so
        // an export replaces the pathTranslators left by the previous case.
        Json object = {{"nodeName", "n"}};
        if (c.entry) object["pathTranslators"] = Json::parse(c.entry);
        ASSERT_TRUE(export_config_to_env(object).ok());
        EXPECT_EQ(sides(get_path_translators(config)), c.expected);
    }
    // A mapped node ignores the environment list, even one that would be usable on an unmapped
    // node.
    NodeConfig mapped = config;
    mapped.nodeType = "mapped";
    ASSERT_TRUE(export_config_to_env(
                    {{"pathTranslators", Json::parse(R"([{"server":"/mnt","node":"R"}])")}})
                    .ok());
    EXPECT_EQ(sides(get_path_translators(mapped)), (Sides{{"/conf", "/c"}}));
}

// Going to the node, the backslash after the prefix becomes a slash. Going back, the sides are
// swapped, so "/mnt/nas/media" returns to "/media".
TEST(JobPaths, ToNodeAndBackToServer) {
    NodeConfig config;
    config.pathTranslators = translators({{"/media", "/mnt/nas/media"}});
    const Json library = {{"folder", "/media"}};
    EXPECT_EQ(translate_job_path_to_node(config, library, "/media\\a.mkv"), "/mnt/nas/media/a.mkv");
    EXPECT_EQ(translate_job_path_to_server(config, library, "/mnt/nas/media/a.mkv"),
              "/media/a.mkv");
}

// run translates the task and library server to node, as a job would, and passes the originals and
// the translations to run_path_translator_tests. The report callback records each job and line.
// The pause callback records the pause and writes a "<pause>" marker into lines, so the tests can
// check where the pause falls among the texts.
class PathTranslatorTests : public ::testing::Test {
  protected:
    bool run(const NodeConfig& config, const Json& task, const Json& library) {
        const Json t = translate_json_paths_for_job(task, kServerToNode, config, library);
        const Json l = translate_json_paths_for_job(library, kServerToNode, config, library);
        return run_path_translator_tests(
            config, "w1", task, t, library, l,
            [this](const Json& job, std::string text) {
                jobs.push_back(job);
                lines.push_back(std::move(text));
            },
            [this](std::chrono::milliseconds pause) {
                pauses.push_back(pause);
                lines.push_back("<pause>");
            });
    }
    std::vector<Json> jobs;
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> pauses;
};

// "/other/a" and the cache "/c" match no translator, so they come back from the node unchanged and
// the check passes. The report receives the task's "job" object.
TEST_F(PathTranslatorTests, UnmatchedPathsPass) {
    NodeConfig config;
    config.pathTranslators = translators({{"/media", "/m"}});
    const Json task = {{"job", {{"jobId", "j"}}}, {"originalLibraryFile", {{"_id", "/other/a"}}}};
    EXPECT_TRUE(run(config, task, {{"cache", "/c"}}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Worker[w1]:Running path translator tests",
                                               "Worker[w1]:Path translator tests passed"}));
    EXPECT_EQ(jobs[0], (Json{{"jobId", "j"}}));
}

// "/b/f.mkv" goes to "/x/f.mkv". On the way back both pairs start with "/x" and have the same
// length, so the earlier "/a" wins and gives "/a/f.mkv". That differs from the original, so run
// returns false. The three values are shown JSON-quoted after one pause.
TEST_F(PathTranslatorTests, TwoServerPrefixesOnOneNodePrefixFail) {
    NodeConfig config;
    config.pathTranslators = translators({{"/a", "/x"}, {"/b", "/x"}});
    const Json task = {{"originalLibraryFile", {{"_id", "/b/f.mkv"}}}};
    EXPECT_FALSE(run(config, task, Json::object()));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Worker[w1]:Running path translator tests",
                         "Worker[w1]:Error running path translator tests",
                         "Worker[w1]:One or more path translators is incorrect",
                         "<pause>",
                         "Worker[w1]:Filepath on server: \"/b/f.mkv\"",
                         "Worker[w1]:Filepath on node: \"/x/f.mkv\"",
                         "Worker[w1]:Filepath when returned to server: \"/a/f.mkv\"",
                     }));
    // Exactly one pause, of PATH_TEST_FAILURE_PAUSE, is taken before the values are listed.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{PATH_TEST_FAILURE_PAUSE});
    EXPECT_EQ(jobs[0], Json(nullptr)) << "no job in the task";
}

// The cache is checked the same way: "/b" goes to "/x" and then back to "/a". Only the last four
// lines are compared.
TEST_F(PathTranslatorTests, CacheFailureShowsValuesAndUndefined) {
    NodeConfig config;
    config.pathTranslators = translators({{"/a", "/x"}, {"/b", "/x"}});
    EXPECT_FALSE(run(config, Json::object(), {{"cache", "/b"}}));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"<pause>", "Worker[w1]:Cache on server: \"/b\"",
                                        "Worker[w1]:Cache on node: \"/x\"",
                                        "Worker[w1]:Cache when returned to server: \"/a\""}));
    // Absent on both sides is equal; a non-text value is shown as JSON.
    lines.clear();
    EXPECT_TRUE(run(config, {{"originalLibraryFile", {{"_id", 5}}}}, {{"cache", nullptr}}));
}

// Each report line is posted to the server. Its data carries the task's job and the text, prefixed
// with the node name read from vornuConfig and the worker id. "Path translating objects" comes
// before the lines of the round-trip check.
TEST(TranslateJobObjectsToNode, ReportsThroughTheJobReport) {
    test::FakeServerSession server;
    test::EnvGuard env;
    env.set("vornuConfig", R"({"nodeName":"n1"})");
    server.set_reply("POST", "*", {{"status", 200}});
    auto parsed = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(parsed.ok());
    NodeConfig config;
    config.pathTranslators = translators({{"/media", "/m"}});
    const Json task = {{"job", {{"jobId", "j"}}}, {"originalLibraryFile", {{"_id", "/media/a"}}}};
    EXPECT_TRUE(
        translate_job_objects_to_node(*parsed, config, "w7", task, {{"cache", "/media/c"}}));
    Json records = server.wait_for_requests(3);
    std::vector<std::string> texts;
    for (const auto& record : records) {
        Json data = Json::parse(record["body"].get<std::string>())["data"];
        EXPECT_EQ(data["job"], (Json{{"jobId", "j"}}));
        texts.push_back(data["text"]);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Node[n1]:Worker[w7]:Path translating objects",
                                        "Node[n1]:Worker[w7]:Running path translator tests",
                                        "Node[n1]:Worker[w7]:Path translator tests passed"}));
    // The reports go through the shared REQUEST_QUEUE. Waiting until it is empty and idle keeps
    // queued sends from running after the fake server and the environment guard of this test are
    // gone.
    EXPECT_TRUE(test::poll_until([] {
        const auto state = REQUEST_QUEUE().state();
        return state.entries == 0 && !state.processing;
    }));
}

}  // namespace
}  // namespace vornu
