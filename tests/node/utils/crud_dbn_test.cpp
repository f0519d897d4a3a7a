/*
 * Checks that crud_dbn wraps its collection, mode, document ID and object in one data envelope and
 * sends it as a POST to /api/v2/cruddb. It also checks that crud_dbn hands back the body field of
 * the server's reply parsed as JSON. Every case goes over one connection to a fake server that
 * answers each request the same way, and the recorded requests are compared afterwards, one per
 * case, in order.
 */
#include "node/utils/crud_dbn.h"

#include <gtest/gtest.h>

#include "tests/support/fake_server.h"

namespace vornu {
namespace {

using test::FakeServerSession;

TEST(CrudDbn, SendsTheCrudRequestByteForByteAndReturnsTheParsedReply) {
    struct Case {
        const char* collection;
        const char* mode;
        const char* docID;
        Json obj;
        const char* wire;
    };
    // Each wire string is the exact body expected, with the four fields in the order collection,
    // mode, docID, obj; an empty collection or docID and an array obj are sent as given rather
    // than refused.
    const Case cases[] = {
        {"SettingsGlobalJSONDB", "getById", "globalsettings", Json::object(),
         R"({"data":{"collection":"SettingsGlobalJSONDB","mode":"getById","docID":"globalsettings","obj":{}}})"},
        {"StatisticsJSONDB", "incdec", "statistics",
         Json{{"key", "totalTranscodeCount"}, {"inc", 1}},
         R"({"data":{"collection":"StatisticsJSONDB","mode":"incdec","docID":"statistics","obj":{"key":"totalTranscodeCount","inc":1}}})"},
        {"StagedJSONDB", "getAll", "", Json::object(),
         R"({"data":{"collection":"StagedJSONDB","mode":"getAll","docID":"","obj":{}}})"},
        // Paths and non-ASCII texts go out untouched; key order is kept.
        {"FileJSONDB", "insert", "/mnt/media/caf\xc3\xa9.mkv",
         Json{{"z", 1.5}, {"file", "/mnt/media/caf\xc3\xa9.mkv"}, {"a", nullptr}},
         "{\"data\":{\"collection\":\"FileJSONDB\",\"mode\":\"insert\",\"docID\":\"/mnt/media/"
         "caf\xc3\xa9.mkv\",\"obj\":{\"z\":1.5,\"file\":\"/mnt/media/"
         "caf\xc3\xa9.mkv\",\"a\":null}}}"},
        {"", "unknownMode", "", Json::array({1, "two"}),
         R"({"data":{"collection":"","mode":"unknownMode","docID":"","obj":[1,"two"]}})"},
    };
    FakeServerSession server;
    // The reply's body entry is a JSON object, so each call must return that object parsed, not
    // its text.
    server.set_reply("POST", "/api/v2/cruddb", {{"body", {{"_id", "globalsettings"}}}});
    auto connection = parse_server_url(server.base_url(), "key");
    ASSERT_TRUE(connection.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        Json reply = crud_dbn(*connection, c.collection, c.mode, c.docID, c.obj);
        EXPECT_EQ(reply, (Json{{"_id", "globalsettings"}}));
    }
    // Requests are checked only after all calls, so a call that sent nothing or sent twice shows
    // up as a wrong count.
    Json records = server.requests();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i]["body"], cases[i].wire);
        EXPECT_EQ(records[i]["path"], "/api/v2/cruddb");
    }
}

}  // namespace
}  // namespace vornu
