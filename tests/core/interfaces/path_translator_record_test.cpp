/*
 * Tests the path translator records. deserialize_path_translators reads an array of objects that
 * need "server" and "node" strings, fails on the first bad element with reader-style text, and
 * keeps other keys in an ordered extra object. serialize_path_translator writes the two fixed keys
 * first and then the extra keys. clone_path_translators copies deeply. serialize_plugin_call_args
 * writes configVars only when set, and always before the extra entries.
 */
#include "core/interfaces/path_translator_record.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(PathTranslatorReader, FirstFaultGivesTheReaderText) {
    // "server" is reported absent before "node". A wrong kind wins over an absent key: {"node": 5}
    // names the integer and not the missing server. Key names match case-sensitively, so "Server"
    // does not count. An element that is not an object is named by its own kind. A bad second
    // element fails the whole list even when the first element is good.
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"server": "/a"}])", "missing field `node`"},
        {R"([{}])", "missing field `server`"},
        {R"([{"extra": 1}])", "missing field `server`"},
        {R"([{"server": null, "node": "/b"}])", "invalid type: null, expected a string"},
        {R"([{"node": 5}])", "invalid type: integer `5`, expected a string"},
        {R"([{"Server": "/a", "node": "/b"}])", "missing field `server`"},
        {R"(["text"])", "invalid type: string \"text\", expected struct IpathTranslators"},
        {R"([["/a", "/b"]])", "invalid type: sequence, expected struct IpathTranslators"},
        {R"([{"server": "/a", "node": "/b"}, {"server": "/c"}])", "missing field `node`"},
        {R"([{"server": "/a", "node": "/b"}, null])",
         "invalid type: null, expected struct IpathTranslators"},
    };
    for (const auto& [text, error] : cases) {
        // Each input must be refused, and the exact text of the first fault must match.
        auto read = deserialize_path_translators(Json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

TEST(PathTranslatorReader, FurtherKeysTravelInOrder) {
    const Json source =
        Json::parse(R"([{"note": "x", "server": "/mnt/media", "count": 1, "node": "/media"}])");
    auto read = deserialize_path_translators(source);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].server, "/mnt/media");
    EXPECT_EQ((*read)[0].node, "/media");
    // The further keys keep their source order, "note" before "count", but move behind the fixed
    // "server" and "node".
    EXPECT_EQ(serialize_path_translator((*read)[0]).dump(),
              R"({"server":"/mnt/media","node":"/media","note":"x","count":1})");

    // An empty array reads as an empty list, not as an error.
    auto empty = deserialize_path_translators(Json::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(PathTranslatorCopy, IsDeepAndKeepsOrder) {
    std::vector<IpathTranslators> source = {
        {"/s", "/n", Json::parse(R"({"b": {"deep": [1]}, "a": 2})")}};
    auto copy = clone_path_translators(source);
    // The copy's nested array and its node are changed, and the source must stay as it was. This
    // shows the extra object is a deep copy and not a shared reference.
    copy[0].extra["b"]["deep"].push_back(3);
    copy[0].node = "/other";
    EXPECT_EQ(source[0].extra.dump(), R"({"b":{"deep":[1]},"a":2})");
    EXPECT_EQ(source[0].node, "/n");
    // The copy still writes "b" before "a", so extra keeps insertion order rather than sorting
    // keys.
    EXPECT_EQ(serialize_path_translator(copy[0]).dump(),
              R"({"server":"/s","node":"/other","b":{"deep":[1,3]},"a":2})");
}

TEST(PluginCallArgsWriter, ConfigVarsOnlyWhenPresentBeforeFurtherEntries) {
    IpluginCallArgs args{"/hb", "/ff", std::nullopt, Json::parse(R"({"z": 1, "a": [2]})")};
    // configVars is std::nullopt here, so no "configVars" key is written. The extra entries "z"
    // and "a" follow the fixed keys in their own order.
    EXPECT_EQ(serialize_plugin_call_args(args).dump(),
              R"({"handbrakePath":"/hb","ffmpegPath":"/ff","z":1,"a":[2]})");

    // A default IconfigVars is still written, as an object holding an empty "config" object.
    args.configVars = IconfigVars{};
    EXPECT_EQ(
        serialize_plugin_call_args(args).dump(),
        R"({"handbrakePath":"/hb","ffmpegPath":"/ff","configVars":{"config":{}},"z":1,"a":[2]})");

    // A further entry named like a fixed key replaces it in place.
    args.configVars = IconfigVars{Json::parse(R"({"nodeName": "n"})")};
    // "ffmpegPath" in extra overrides the fixed value but keeps its second place. An extra value
    // of null is written rather than dropped.
    args.extra = Json::parse(R"({"ffmpegPath": "/other", "x": null})");
    EXPECT_EQ(
        serialize_plugin_call_args(args).dump(),
        R"({"handbrakePath":"/hb","ffmpegPath":"/other","configVars":{"config":{"nodeName":"n"}},"x":null})");
}

}  // namespace
}  // namespace vornu
