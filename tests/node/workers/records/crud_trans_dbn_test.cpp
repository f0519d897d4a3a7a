/*
 * Tests crud_trans_dbn, crud_get_all and read_library_variables against a fake server that answers
 * every POST to /api/v2/cruddb with one fixed reply. Each test makes a CrudServer, calls the
 * function under test, and checks two things: the value handed back, and the exact request body
 * the server recorded. That body wraps collection, mode, docID and obj inside a "data" object, in
 * that key order. Path translators in NodeConfig turn node paths into server paths on the way out
 * and server paths into node paths on the way back. Reply bodies that are not JSON arrays become
 * errors that quote the body in compact form.
 */
#include "node/workers/records/crud_trans_dbn.h"

#include <gtest/gtest.h>

#include "node/configs/config_handler.h"
#include "tests/support/fake_server.h"

namespace vornu {
namespace {

using test::FakeServerSession;

// A server whose "api/v2/cruddb" answers every request with `reply`.
struct CrudServer {
    // Records every request it receives, so tests can read requests()[0]["body"] as the raw JSON
    // text that was sent.
    FakeServerSession server;
    // Built from the fake server's base URL with the key "key", so calls made through it reach the
    // server above.
    ServerConnection connection;
    // A default NodeConfig that tests may change, for example by adding pathTranslators, before
    // they call the function under test.
    NodeConfig config;

    // `reply` is the whole fake reply. Its "body" member is what the function under test gets back
    // as the response body.
    explicit CrudServer(const Json& reply) {
        server.set_reply("POST", "/api/v2/cruddb", reply);
        auto parsed = parse_server_url(server.base_url(), "key");
        EXPECT_TRUE(parsed.ok());
        connection = parsed.value();
    }
};

// In update mode the obj keeps its insertion order ("status" before "n") in the request text. The
// result is only the reply's "body", not the whole reply object.
TEST(CrudTransDbn, PostsTheCrudRequestAndReturnsTheReply) {
    CrudServer crud(Json{{"body", {{"_id", "s1"}, {"status", "ok"}}}});
    Json reply = crud_trans_dbn(crud.connection, crud.config, "StagedJSONDB", "update", "s1",
                                Json{{"status", "ok"}, {"n", 2}});
    EXPECT_EQ(reply, (Json{{"_id", "s1"}, {"status", "ok"}}));
    EXPECT_EQ(
        crud.server.requests()[0]["body"],
        R"({"data":{"collection":"StagedJSONDB","mode":"update","docID":"s1","obj":{"status":"ok","n":2}}})");
}

// The translator maps the server prefix /media to the node prefix /mnt/nas/media. In the reply,
// _id, file and the free text in args are turned into node paths. "status" keeps "/media/kept"
// even though it starts with /media, so that key is not translated. On the way out, file and docID
// lose the node prefix, and status "/mnt/nas/x" stays as it is because it does not start with
// /mnt/nas/media.
TEST(CrudTransDbn, TranslatesPathsBothWays) {
    // The node sees the server's /media under /mnt/nas/media.
    CrudServer crud(Json{{"body",
                          {{"_id", "/media/tv/a.mkv"},
                           {"file", "/media/tv/a.mkv"},
                           {"status", "/media/kept"},
                           {"args", "-i /media/tv/a.mkv"}}}});
    crud.config.pathTranslators = {IpathTranslators{"/media", "/mnt/nas/media"}};
    Json reply = crud_trans_dbn(
        crud.connection, crud.config, "FileJSONDB", "getById", "/mnt/nas/media/tv/a.mkv",
        Json{{"file", "/mnt/nas/media/tv/a.mkv"}, {"status", "/mnt/nas/x"}});
    EXPECT_EQ(reply, (Json{{"_id", "/mnt/nas/media/tv/a.mkv"},
                           {"file", "/mnt/nas/media/tv/a.mkv"},
                           {"status", "/media/kept"},
                           {"args", "-i /mnt/nas/media/tv/a.mkv"}}));
    // docID is not a path key: it is translated as free text.
    EXPECT_EQ(
        crud.server.requests()[0]["body"],
        R"({"data":{"collection":"FileJSONDB","mode":"getById","docID":"/media/tv/a.mkv","obj":{"file":"/media/tv/a.mkv","status":"/mnt/nas/x"}}})");
}

// crud_get_all accepts only an array body and returns its elements as they are, even a non-object
// such as 2. An object, an empty string or plain text becomes an error that quotes the body
// compactly. The empty string is quoted as null. Every case sends the same getAll request, with an
// empty docID and an empty obj.
TEST(CrudGetAll, OnlyAnArrayIsAListOfRecords) {
    struct Case {
        const char* name;
        Json reply;
        // nullopt means the case expects an error instead of records.
        std::optional<std::vector<Json>> records;
        // Empty when the case expects success.
        const char* error;
    };
    const Case cases[] = {
        {"array",
         {{"body", Json::array({{{"_id", "a"}}, 2})}},
         std::vector<Json>{Json{{"_id", "a"}}, Json(2)},
         ""},
        {"empty array", {{"body", Json::array()}}, std::vector<Json>{}, ""},
        {"object",
         {{"body", {{"error", "db down"}}}},
         std::nullopt,
         R"(Unexpected CRUD getAll response for StagedJSONDB: {"error":"db down"})"},
        {"empty body",
         {{"body", ""}},
         std::nullopt,
         "Unexpected CRUD getAll response for StagedJSONDB: null"},
        {"text",
         {{"body", "oops"}},
         std::nullopt,
         R"(Unexpected CRUD getAll response for StagedJSONDB: "oops")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so requests()[0] is always the request made by this case.
        CrudServer crud(c.reply);
        auto records = crud_get_all(crud.connection, crud.config, "StagedJSONDB");
        if (c.records) {
            ASSERT_TRUE(records.ok()) << records.error();
            EXPECT_EQ(records.value(), *c.records);
        } else {
            ASSERT_FALSE(records.ok());
            EXPECT_EQ(records.error(), c.error);
        }
        EXPECT_EQ(crud.server.requests()[0]["body"],
                  R"({"data":{"collection":"StagedJSONDB","mode":"getAll","docID":"","obj":{}}})");
    }
}

// Worked fold for library "L1". "a" goes to global; its later row with value 10 replaces the value
// but keeps its first position. The empty key with _id "b" falls back to the _id. A non-string key
// falls back to the _id "numkey", and its missing value becomes null. "Global", "library" and
// "library:L1:extra" match nothing, while "mylibrary:L1" counts as library L1. A blank key,
// whether ASCII or Unicode spaces, a numeric _id with no key, and a non-object row are all
// dropped. An explicit null value is kept.
TEST(ReadLibraryVariables, FoldsRowsIntoGlobalAndLibraryMaps) {
    const Json rows = Json::array({
        {{"key", "a"}, {"type", "global"}, {"value", 1}},
        {{"key", ""}, {"_id", "b"}, {"type", "library:L1"}, {"value", "x"}},
        {{"key", "capital"}, {"type", "Global"}, {"value", 3}},
        {{"key", "nocolon"}, {"type", "library"}, {"value", 4}},
        {{"key", "my"}, {"type", "mylibrary:L1"}, {"value", 5}},
        {{"key", "extra"}, {"type", "library:L1:extra"}, {"value", 6}},
        {{"key", "  "}, {"_id", "spaces"}, {"type", "global"}, {"value", 7}},
        {{"key", "\u00a0\u3000"}, {"type", "global"}, {"value", 7}},
        {{"key", 5}, {"_id", "numkey"}, {"type", "global"}},
        {{"_id", 9}, {"type", "global"}, {"value", 8}},
        "not an object",
        {{"key", "a"}, {"type", "global"}, {"value", 10}},
        {{"key", "late"}, {"type", "global"}, {"value", nullptr}},
    });
    CrudServer crud(Json{{"body", rows}});

    auto l1 = read_library_variables(crud.connection, crud.config, "L1");
    ASSERT_TRUE(l1.ok()) << l1.error();
    EXPECT_EQ(json_dump_compact(l1.value()),
              R"({"global":{"a":10,"numkey":null,"late":null},"library":{"b":"x","my":5}})");

    // No row's type ends in ":L2", so the library map is empty while the global map is the same as
    // for L1.
    auto l2 = read_library_variables(crud.connection, crud.config, "L2");
    ASSERT_TRUE(l2.ok()) << l2.error();
    EXPECT_EQ(json_dump_compact(l2.value()),
              R"({"global":{"a":10,"numkey":null,"late":null},"library":{}})");

    // Only the first request is checked: a getAll of VariablesJSONDB with an empty docID and obj.
    EXPECT_EQ(crud.server.requests()[0]["body"],
              R"({"data":{"collection":"VariablesJSONDB","mode":"getAll","docID":"","obj":{}}})");
}

// The error text here names VariablesJSONDB and differs in wording from the one crud_get_all
// produces.
TEST(ReadLibraryVariables, EmptyListGivesEmptyMapsAndANonListIsAnError) {
    CrudServer empty(Json{{"body", Json::array()}});
    auto maps = read_library_variables(empty.connection, empty.config, "L1");
    ASSERT_TRUE(maps.ok());
    EXPECT_EQ(json_dump_compact(maps.value()), R"({"global":{},"library":{}})");

    CrudServer object(Json{{"body", {{"error", "x"}}}});
    auto failed = read_library_variables(object.connection, object.config, "L1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), R"(Unexpected VariablesJSONDB getAll response: {"error":"x"})");
}

// With an empty id, "library:" matches because nothing follows its first colon, while "library:L1"
// does not.
TEST(ReadLibraryVariables, EmptyLibraryIdMatchesATypeEndingInItsFirstColon) {
    CrudServer crud(
        Json{{"body", Json::array({{{"key", "v"}, {"type", "library:"}, {"value", 1}},
                                   {{"key", "w"}, {"type", "library:L1"}, {"value", 2}}})}});
    auto maps = read_library_variables(crud.connection, crud.config, "");
    ASSERT_TRUE(maps.ok());
    EXPECT_EQ(json_dump_compact(maps.value()), R"({"global":{},"library":{"v":1}})");
}

}  // namespace
}  // namespace vornu
