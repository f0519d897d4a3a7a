// The prepared plugin stack against the fake server: which entries, in which
// order, the requests for their source texts and what the replies fill in.
#include "node/workers/classic/plugin_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"

namespace vornu {
namespace {

using test::FakeServerSession;

// The fixture pairs a fake server with a connection parsed from its base URL and an empty node
// config. `verboseLogs` is unset through the env guard.
struct StackServer {
    FakeServerSession server;
    ServerConnection connection;
    NodeConfig config;
    test::EnvGuard env;

    StackServer() {
        env.unset("verboseLogs");
        // `value()` is read only after `ok()` has been checked, so a bad URL fails the test
        // instead of reading an empty result.
        auto parsed = parse_server_url(server.base_url(), "key");
        EXPECT_TRUE(parsed.ok());
        connection = parsed.value();
    }
};

// Only entries whose "checked" is the boolean true are kept: b (false), f (absent) and h (the text
// "true") drop out. The expected order g, d, e, c, a puts g (-0.0) first. Then come d and e, whose
// priorities are missing or text. Then c and a follow by rising number.
TEST(GetPluginStack, CheckedEntriesByPriorityWithTheirSourceTexts) {
    StackServer s;
    // The translator maps server "/media" to node "/mnt/media". Entry a's folder goes out as
    // "/media/lib" in its request but stays "/mnt/media/lib" in the returned settings.
    s.config.pathTranslators = {IpathTranslators{"/media", "/mnt/media"}};
    const Json library = Json::parse(R"({
        "_id": "lib1",
        "decisionMaker": {"settingsPlugin": true},
        "pluginIDs": [
            {"id": "a", "checked": true, "priority": 10, "folder": "/mnt/media/lib"},
            {"id": "b", "checked": false, "priority": 0},
            {"id": "c", "checked": true, "priority": 1, "pluginRaw": "old", "x": 1},
            {"id": "d", "checked": true},
            {"id": "e", "checked": true, "priority": "5"},
            {"id": "f"},
            {"id": "g", "checked": true, "priority": -0.0},
            {"id": "h", "checked": "true"}
        ],
        "after": 1
    })");
    // Replies in the order the sorted stack asks: g, d, e, c, a.
    s.server.queue_replies("POST", "/api/v2/read-plugin",
                           {{{"body", {{"pluginRaw", "const x = file.mediaInfo;"}}}},
                            {{"body", {{"pluginRaw", 5}}}},
                            {{"body", {{"other", "no text"}}}},
                            {{"body", {{"pluginRaw", "if (file.hasClosedCaptions) {}"}}}},
                            {{"body", "not json"}}});

    // One read-plugin request is posted per kept entry. Its body is the entry with pluginRaw set
    // to "": replaced in place where it existed (c) and appended otherwise (a, d, e, g).
    const std::optional<PluginStack> stack =
        get_plugin_stack(s.connection, s.config, library, "transcodegpu");
    ASSERT_TRUE(stack);

    // Each recorded request carries its path and its body as a string, which is why the body is
    // read with `get<std::string>()`.
    const Json requests = s.server.requests();
    std::vector<std::string> bodies;
    for (const Json& request : requests) {
        EXPECT_EQ(request["path"], "/api/v2/read-plugin");
        bodies.push_back(request["body"].get<std::string>());
    }
    // The bodies are compared as text, so key order and the "-0.0" spelling are checked too.
    EXPECT_EQ(
        bodies,
        (std::vector<std::string>{
            R"({"data":{"plugin":{"id":"g","checked":true,"priority":-0.0,"pluginRaw":""}}})",
            R"({"data":{"plugin":{"id":"d","checked":true,"pluginRaw":""}}})",
            R"({"data":{"plugin":{"id":"e","checked":true,"priority":"5","pluginRaw":""}}})",
            R"({"data":{"plugin":{"id":"c","checked":true,"priority":1,"pluginRaw":"","x":1}}})",
            R"({"data":{"plugin":{"id":"a","checked":true,"priority":10,"folder":"/media/lib","pluginRaw":""}}})",
        }));

    // The returned settings are the library unchanged apart from pluginIDs, which becomes the
    // sorted kept entries. A reply's pluginRaw is taken only when it is a string. The number 5, a
    // missing member and a non-JSON body all leave "".
    Json expected = library;
    expected["pluginIDs"] = Json::parse(R"([
        {"id": "g", "checked": true, "priority": -0.0, "pluginRaw": "const x = file.mediaInfo;"},
        {"id": "d", "checked": true, "pluginRaw": ""},
        {"id": "e", "checked": true, "priority": "5", "pluginRaw": ""},
        {"id": "c", "checked": true, "priority": 1, "pluginRaw": "if (file.hasClosedCaptions) {}", "x": 1},
        {"id": "a", "checked": true, "priority": 10, "folder": "/mnt/media/lib", "pluginRaw": ""}
    ])");
    EXPECT_EQ(stack->librarySettings.dump(), expected.dump());
    // mediaInfoScan follows from g's text naming file.mediaInfo, and closedCaptionScan from c's
    // text naming file.hasClosedCaptions.
    EXPECT_TRUE(stack->scanTypes.mediaInfoScan);
    EXPECT_TRUE(stack->scanTypes.exifToolScan);
    EXPECT_TRUE(stack->scanTypes.closedCaptionScan);
}

// x (2) and y (2.0) compare equal and keep their input order after z (1). The single reply "plain"
// answers every read.
TEST(GetPluginStack, EqualPrioritiesKeepTheirOrderAndTextsDecideTheScans) {
    StackServer s;
    const Json library = {{"decisionMaker", {{"settingsPlugin", true}}},
                          {"pluginIDs",
                           {{{"id", "x"}, {"checked", true}, {"priority", 2}},
                            {{"id", "y"}, {"checked", true}, {"priority", 2.0}},
                            {{"id", "z"}, {"checked", true}, {"priority", 1}}}}};
    s.server.set_reply("POST", "/api/v2/read-plugin", {{"body", {{"pluginRaw", "plain"}}}});
    const std::optional<PluginStack> stack =
        get_plugin_stack(s.connection, s.config, library, "transcodecpu");
    ASSERT_TRUE(stack);
    std::vector<std::string> ids;
    for (const Json& entry : stack->librarySettings["pluginIDs"])
        ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "x", "y"}));
    // "plain" names neither field, so those two scans stay off while exifToolScan is still on.
    EXPECT_FALSE(stack->scanTypes.mediaInfoScan);
    EXPECT_TRUE(stack->scanTypes.exifToolScan);
    EXPECT_FALSE(stack->scanTypes.closedCaptionScan);
}

// A stack is built only when decisionMaker.settingsPlugin is the boolean true and the worker is a
// transcode type. A text "true" or a health-check worker gives nothing.
TEST(GetPluginStack, NothingWithoutAStackLibraryOrATranscodeWorker) {
    StackServer s;
    struct Case {
        const char* name;
        Json maker;
        const char* worker;
    };
    const std::vector<Case> cases = {
        {"no settingsPlugin", {{"settingsVideo", true}}, "transcodecpu"},
        {"settingsPlugin as a text", {{"settingsPlugin", "true"}}, "transcodecpu"},
        {"health check worker", {{"settingsPlugin", true}}, "healthcheckcpu"},
    };
    for (const Case& c : cases) {
        const Json library = {{"decisionMaker", c.maker},
                              {"pluginIDs", {{{"id", "a"}, {"checked", true}}}}};
        EXPECT_FALSE(get_plugin_stack(s.connection, s.config, library, c.worker)) << c.name;
    }
    // No refused case reached the server, so the refusal is decided before any plugin text is
    // read.
    EXPECT_TRUE(s.server.requests().empty());

    // A stack library without a list: an empty stack and the default scans.
    const Json no_list = {{"decisionMaker", {{"settingsPlugin", true}}}, {"pluginIDs", "a"}};
    const std::optional<PluginStack> empty =
        get_plugin_stack(s.connection, s.config, no_list, "transcodecpu");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->librarySettings["pluginIDs"], Json::array());
    EXPECT_FALSE(empty->scanTypes.mediaInfoScan);
    // The default scans here have exifToolScan on and mediaInfoScan off.
    EXPECT_TRUE(empty->scanTypes.exifToolScan);
}

}  // namespace
}  // namespace vornu
