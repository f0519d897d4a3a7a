// Path translation of texts and JSON trees between the server's and the
// node's view, its verbose trace, and the translated server request.
#include "node/workers/paths/path_translator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/configs/config_handler.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"

namespace vornu {
namespace {

using test::translators;

// The text as it comes out under `key` ("file": a path key; "args": any other).
std::string under(const char* key, const std::string& text,
                  const std::vector<IpathTranslators>& list,
                  const char* direction = kServerToNode) {
    // The key decides the mode. Path keys such as file, _id, outputFile and Directory are matched
    // only at the start of the text. Other keys such as args are matched anywhere the boundaries
    // allow. Protected keys such as status and pluginRaw are never changed. There is no logger and
    // no trace.
    Json value = Json::object();
    value[key] = text;
    return translate_json_paths(value, direction, list, nullptr, false)[key].get<std::string>();
}

struct TextCase {
    const char* name;
    const char* key;
    std::string text;
    std::string expected;
};

void run_cases(const std::vector<TextCase>& cases, const std::vector<IpathTranslators>& list) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        EXPECT_EQ(under(c.key, c.text, list), c.expected);
    }
}

// In prefix mode the server side must be the whole text or be followed by a separator. So
// "/media2" does not match. Matching is case-sensitive, and the rest of the text after the prefix
// is copied as it is, backslashes included.
TEST(TranslatePathText, PrefixModeUnderPathKeys) {
    run_cases(
        {
            {"file below", "file", "/media/a.mkv", "/mnt/nas/media/a.mkv"},
            {"the prefix itself", "file", "/media", "/mnt/nas/media"},
            {"longer folder name", "file", "/media2/a.mkv", "/media2/a.mkv"},
            {"case matters", "file", "/Media/a.mkv", "/Media/a.mkv"},
            {"rest keeps backslash", "file", "/media\\a.mkv", "/mnt/nas/media\\a.mkv"},
            {"only at the start", "file", "x /media/a.mkv", "x /media/a.mkv"},
            {"_id is a path key", "_id", "/media/a.mkv", "/mnt/nas/media/a.mkv"},
            {"every path key", "outputFile", "/media/o.mkv", "/mnt/nas/media/o.mkv"},
            {"Directory", "Directory", "/media", "/mnt/nas/media"},
            {"protected", "status", "/media/a.mkv", "/media/a.mkv"},
            {"pluginRaw protected", "pluginRaw", "require('/media/x')", "require('/media/x')"},
        },
        translators({{"/media", "/mnt/nas/media"}}));
}

// In substring mode an occurrence needs a boundary on each side. On the left this is the start, a
// blank, "=", a quote, "|" or a colon. On the right it is the end, a slash or a backslash. A colon
// that follows a single drive letter, as in "C:", does not count, so "C:/media" stays. "ab:" does
// count. Multi-byte characters around the match are left intact.
TEST(TranslatePathText, SubstringModeNeedsBoundaries) {
    run_cases(
        {
            {"command line", "args", "-i /media/a.mkv -map 0", "-i /mnt/nas/media/a.mkv -map 0"},
            {"no left boundary", "args", "-i x/media/a.mkv", "-i x/media/a.mkv"},
            {"equals sign", "args", "--path=/media", "--path=/mnt/nas/media"},
            {"quoted", "args", "\"/media/a b.mkv\"", "\"/mnt/nas/media/a b.mkv\""},
            {"two occurrences", "args", "/media/a|/media/b", "/mnt/nas/media/a|/mnt/nas/media/b"},
            {"no right boundary", "args", "/mediax/a", "/mediax/a"},
            {"right boundary backslash", "args", "/media\\a", "/mnt/nas/media\\a"},
            {"drive letter refused", "args", "C:/media/a.mkv", "C:/media/a.mkv"},
            {"drive letter after a blank", "args", "-i C:/media/a.mkv", "-i C:/media/a.mkv"},
            {"colon not after a drive", "args", "ab:/media/a", "ab:/mnt/nas/media/a"},
            {"key=value colon", "args", "path:/media", "path:/mnt/nas/media"},
            {"multi-byte text around", "args", "é /media/ü", "é /mnt/nas/media/ü"},
        },
        translators({{"/media", "/mnt/nas/media"}}));
}

// A drive-letter server side matches under a path key.
TEST(TranslatePathText, DrivePathUnderAPathKey) {
    const auto list = translators({{"C:/media", "/mnt/media"}});
    EXPECT_EQ(under("file", "C:/media/a.mkv", list), "/mnt/media/a.mkv");
    // A translator written with backslashes is normalised; a backslashed
    // server value is not.
    const auto backslashed = translators({{"C:\\media", "/mnt/media"}});
    // The translator is normalised to "C:/media", but the backslashed value is compared as
    // written, so it does not match.
    EXPECT_EQ(under("file", "C:\\media\\a.mkv", backslashed), "C:\\media\\a.mkv");
    EXPECT_EQ(under("file", "C:/media/a.mkv", backslashed), "/mnt/media/a.mkv");
}

// In both modes the longest matching server side is tried first, whatever order the list has. So
// "/media/tv" beats "/media" for "/media/tv/x.mkv".
TEST(TranslatePathText, LongestPrefixWinsThenListOrder) {
    for (const auto& list : {translators({{"/media", "/mnt/a"}, {"/media/tv", "/mnt/b"}}),
                             translators({{"/media/tv", "/mnt/b"}, {"/media", "/mnt/a"}})}) {
        EXPECT_EQ(under("file", "/media/tv/x.mkv", list), "/mnt/b/x.mkv");
        EXPECT_EQ(under("args", "-i /media/tv/x.mkv", list), "-i /mnt/b/x.mkv");
        EXPECT_EQ(under("file", "/media/x.mkv", list), "/mnt/a/x.mkv");
    }
    // Equal lengths: the earlier entry first.
    EXPECT_EQ(under("file", "/aa/x", translators({{"/aa", "/first"}, {"/aa", "/second"}})),
              "/first/x");
}

// Trailing separators are trimmed and the node side's backslashes become slashes: "/media/" with
// "/mnt/m\\" works as "/media" -> "/mnt/m". Pairs with an empty side, or a server side of only
// "/", are never applied.
TEST(TranslatePathText, TranslatorSidesThatNeverMatch) {
    EXPECT_EQ(under("file", "/media/a", translators({{"/media/", "/mnt/m\\"}})), "/mnt/m/a");
    for (const auto& list : {translators({{"", ""}}), translators({{"/media", ""}}),
                             translators({{"", "/mnt"}}), translators({{"/", "/mnt"}})}) {
        EXPECT_EQ(under("file", "/media/a", list), "/media/a");
        EXPECT_EQ(under("args", "/ /media/a", list), "/ /media/a");
    }
    // An unknown direction gives no pairs.
    EXPECT_EQ(under("file", "/media/a", translators({{"/media", "/m"}}), "toNode"), "/media/a");
}

TEST(TranslatePathText, NodeToServerSwapsTheSides) {
    EXPECT_EQ(under("file", "/mnt/nas/media/a.mkv", translators({{"/media", "/mnt/nas/media"}}),
                    kNodeToServer),
              "/media/a.mkv");
}

// The from sides are normalised: repeated slashes collapse except the leading "//", "." and ".."
// are resolved, and a trailing slash is dropped. The sides are then sorted longest first:
// "//nas/share" (11), "/m/x" (4), then "/b" and "/a" (2 each). The last two stay in list order.
TEST(BuildTranslationPairs, NormalisedAndSortedStably) {
    const auto pairs = build_translation_pairs(
        kServerToNode,
        translators({{"/b", "/x"}, {"//nas//share/", "/n"}, {"/a", "/y"}, {"/m/./tv/../x", "/z"}}));
    std::vector<std::string> froms;
    for (const auto& pair : pairs)
        froms.push_back(pair.from);
    EXPECT_EQ(froms, (std::vector<std::string>{"//nas/share", "/m/x", "/b", "/a"}));
}

// A string is translated by the key of its nearest enclosing object, even inside nested arrays:
// "list" reaches "/media/deep" two arrays down. A new value is returned. Numbers, booleans and
// nulls pass through unchanged.
TEST(TranslateJsonPaths, WalksObjectsAndArrays) {
    const Json value = Json::parse(R"({
        "file": "/media/a.mkv",
        "status": "/media/keep",
        "queueTags": ["/media/q", "x"],
        "outObj": {"job": {"file": "/media/j.mkv"}, "n": 5, "list": [["/media/deep"]]},
        "args": ["-i", "/media/a.mkv"],
        "flag": true, "nothing": null
    })");
    const Json original = value;
    const Json out =
        translate_json_paths(value, kServerToNode, translators({{"/media", "/m"}}), nullptr, false);
    EXPECT_EQ(value, original) << "the argument is not changed";
    EXPECT_EQ(out.dump(), Json::parse(R"({
        "file": "/m/a.mkv",
        "status": "/media/keep",
        "queueTags": ["/m/q", "x"],
        "outObj": {"job": {"file": "/m/j.mkv"}, "n": 5, "list": [["/m/deep"]]},
        "args": ["-i", "/m/a.mkv"],
        "flag": true, "nothing": null
    })")
                              .dump());
    // A bare text is not inside any key: unchanged.
    EXPECT_EQ(translate_json_paths(Json("/media/a"), kServerToNode, translators({{"/media", "/m"}}),
                                   nullptr, false),
              Json("/media/a"));
}

// Every backslash becomes a slash, even with an empty list. A doubled backslash becomes "//" and
// is not collapsed afterwards.
TEST(TranslatePathServerToNode, BackslashesBecomeSlashes) {
    EXPECT_EQ(translate_path_server_to_node("D:\\in\\a.mkv", {}), "D:/in/a.mkv");
    EXPECT_EQ(
        translate_path_server_to_node("/media\\sub\\\\a.mkv", translators({{"/media", "/mnt/m"}})),
        "/mnt/m/sub//a.mkv");
}

// Each translator has its server and node swapped, and its extra members are cleared.
TEST(ConvertPathTranslators, SwapsAndDropsExtraKeys) {
    std::vector<IpathTranslators> list = translators({{"/s", "/n"}});
    list[0].extra["label"] = "x";
    const auto reversed = convert_path_translators_in_place(std::move(list));
    ASSERT_EQ(reversed.size(), 1u);
    EXPECT_EQ(reversed[0].server, "/n");
    EXPECT_EQ(reversed[0].node, "/s");
    EXPECT_EQ(reversed[0].extra, Json::object());
}

// Each changed string is logged as "PT: from -> to" when it is replaced. The header naming the
// direction comes next. Then come the before and after trees, which hold only the changed strings
// at their key paths. Unchanged array positions are shown as null, so "args" keeps index 2.
// "other" and "x" are left out.
TEST(TranslateJsonPathsVerbose, TraceLinesAndTrees) {
    test::LogCapture log;
    const Json value = Json::parse(
        R"({"outObj":{"file":"/media/a"},"args":["-i","x","/media/b"],"other":"none"})");
    translate_json_paths(value, kServerToNode, translators({{"/media", "/mnt/nas/media"}}),
                         &log.logger(), true);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "INFO PT: /media/a -> /mnt/nas/media/a",
            "INFO PT: /media/b -> /mnt/nas/media/b",
            "INFO ---------Translating-serverToNode---------",
            "INFO Obj translated from:",
            R"(INFO {"outObj":{"file":"/media/a"},"args":[null,null,"/media/b"]})",
            "INFO To:",
            R"(INFO {"outObj":{"file":"/mnt/nas/media/a"},"args":[null,null,"/mnt/nas/media/b"]})",
            "INFO ----------------------------------",
        }));

    test::LogCapture quiet;
    translate_json_paths(Json::parse(R"({"file":"/other"})"), kServerToNode,
                         translators({{"/media", "/m"}}), &quiet.logger(), true);
    EXPECT_TRUE(quiet.lines().empty()) << "nothing changed, nothing written";
}

// With no logger, the same lines go to standard output with no level prefix.
TEST(TranslateJsonPathsVerbose, WithoutLoggerToStandardOutput) {
    ::testing::internal::CaptureStdout();
    translate_json_paths(Json::parse(R"({"file":"/media/a"})"), kServerToNode,
                         translators({{"/media", "/m"}}), nullptr, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "PT: /media/a -> /m/a\n"
              "---------Translating-serverToNode---------\n"
              "Obj translated from:\n"
              "{\"file\":\"/media/a\"}\n"
              "To:\n"
              "{\"file\":\"/m/a\"}\n"
              "----------------------------------\n");
}

// verboseLogs turns the trace on only when it is exactly "true": "TRUE" and "1" leave the output
// empty.
TEST(TranslateJsonPathsVerbose, EnvironmentSwitch) {
    test::EnvGuard env;
    const Json value = Json::parse(R"({"file":"/media/a"})");
    for (const auto& [setting, expect_output] :
         std::vector<std::pair<std::string, bool>>{{"true", true}, {"TRUE", false}, {"1", false}}) {
        env.set("verboseLogs", setting);
        ::testing::internal::CaptureStdout();
        translate_json_paths_env_verbose(value, kServerToNode, translators({{"/media", "/m"}}));
        EXPECT_EQ(!::testing::internal::GetCapturedStdout().empty(), expect_output) << setting;
    }
}

// The body is translated node to server and posted inside {"data": ...}. The reply's "body" is
// translated back, server to node, with the protected "status" kept. When the last argument is
// true, neither direction is translated and the raw reply body is returned.
TEST(RequestWithPathTranslation, TranslatesBodyOutAndReplyBack) {
    test::FakeServerSession server;
    server.set_reply("POST", "/api/v2/cruddb",
                     Json{{"body", {{"file", "/media/r.mkv"}, {"status", "/media/s"}}}});
    auto parsed = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(parsed.ok());
    NodeConfig config;
    config.pathTranslators = translators({{"/media", "/mnt/m"}});

    Json reply = request_with_path_translation(*parsed, config, "api/v2/cruddb",
                                               Json{{"file", "/mnt/m/a.mkv"}}, false);
    EXPECT_EQ(reply, (Json{{"file", "/mnt/m/r.mkv"}, {"status", "/media/s"}}));
    EXPECT_EQ(server.requests()[0]["body"], R"({"data":{"file":"/media/a.mkv"}})");

    Json raw = request_with_path_translation(*parsed, config, "api/v2/cruddb",
                                             Json{{"file", "/mnt/m/a.mkv"}}, true);
    EXPECT_EQ(raw["file"], "/media/r.mkv");
    EXPECT_EQ(server.requests()[1]["body"], R"({"data":{"file":"/mnt/m/a.mkv"}})");
}

}  // namespace
}  // namespace vornu
