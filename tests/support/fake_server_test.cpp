/*
 * Exercises a FakeServerSession by sending it real HTTP requests with libcurl. The tests check
 * that it records requests faithfully, chooses replies by path and by a member of the JSON body,
 * and serves the document store when no reply takes a request. Each test opens its own session,
 * sets replies or seeds the store, sends requests, and then reads back the session's records or
 * store through the control calls.
 */
#include "tests/support/fake_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace vornu::test {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

TEST(FakeServer, RecordsRawHeadersAndBodyAndAnswersWithTheSetReply) {
    FakeServerSession session;
    session.set_reply("POST", "/api/echo",
                      Json{{"status", 201},
                           {"headers", Json::array({Json::array({"X-Reply", "yes"})})},
                           {"body", Json{{"answer", 42}}}});

    // The body holds non-ASCII bytes, which checks that they survive both as UTF-8 text and in the
    // base64 field.
    const std::string body = "{\"caf\xc3\xa9\":1}";
    std::string reply;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_slist* headers = nullptr;
    // These names mix case and are not in alphabetical order, so a record that sorted or
    // lowercased its headers would fail the order check below.
    for (const char* h : {"zeta-first: 1", "Alpha-Second: 2", "MIXED-case: 3"}) {
        headers = curl_slist_append(headers, h);
    }
    // The query string is sent so the test can check that the recorded path keeps it.
    std::string url = session.base_url() + "/api/echo?x=1";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    EXPECT_EQ(status, 201);
    EXPECT_EQ(reply, "{\"answer\":42}");

    // Waits for the record, because the server may log the request after the reply has reached the
    // client.
    Json records = session.wait_for_requests(1);
    ASSERT_EQ(records.size(), 1u);
    const Json& record = records[0];
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["path"], "/api/echo?x=1");
    EXPECT_EQ(record["body"], body);
    // This must be the base64 form of the exact bytes sent.
    EXPECT_EQ(record["bodyBase64"], "eyJjYWbDqSI6MX0=");

    // Our three headers arrive in the order and letter case they were sent.
    std::vector<std::string> ours;
    for (const auto& pair : record["rawHeaders"]) {
        std::string name = pair[0];
        if (name == "zeta-first" || name == "Alpha-Second" || name == "MIXED-case") {
            ours.push_back(name + "=" + pair[1].get<std::string>());
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"zeta-first=1", "Alpha-Second=2", "MIXED-case=3"}));
    // Without an explicit size, libcurl takes the body's length up to its first NUL byte. The body
    // has no NUL, so the header must equal body.size().
    EXPECT_EQ(recorded_header_values(record, "content-length"),
              std::vector<std::string>{std::to_string(body.size())});

    // Anything without a reply set is a 404 with a JSON body, and is recorded too.
    std::string missing;
    // A GET this time, because POSTFIELDS is not set on the fresh handle.
    curl = curl_easy_init();
    url = session.base_url() + "/nothing";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &missing);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(Json::parse(missing)["error"], "no reply set");
    // The count is two because the unanswered 404 request is recorded as well.
    EXPECT_EQ(session.requests().size(), 2u);
}

// One POST of `body`; the reply body.
std::string post(const std::string& url, const std::string& body) {
    std::string reply;
    CURL* curl = curl_easy_init();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    return reply;
}

TEST(FakeServer, RepliesChosenByAMemberOfTheBodyComeBeforeThePathsOthers) {
    FakeServerSession session;
    const std::string path = "/api/v2/get-new-task";
    session.set_reply("POST", path, Json{{"body", "any"}});
    // For w1, the queued reply is added first and a default reply after it. Both come ahead of the
    // path's own default.
    session.queue_replies_for_member("POST", path, "/data/workerID", "w1",
                                     {Json{{"body", "w1 first"}}});
    session.set_reply_for_member("POST", path, "/data/workerID", "w1", Json{{"body", "w1 later"}});
    session.set_reply_for_member("POST", path, "/data/workerID", "w2", Json{{"body", "w2"}});
    session.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection",
                                 "SettingsGlobalJSONDB", Json{{"body", "settings"}});
    const std::string url = session.base_url() + path;
    // Trace: the first w1 request uses up the queue and gets "w1 first". The second falls to w1's
    // default, "w1 later". w2 gets its own reply. w3 and the non-JSON body match no member and get
    // the path default "any".
    EXPECT_EQ(post(url, R"({"data":{"workerID":"w1"}})"), "w1 first");
    EXPECT_EQ(post(url, R"({"data":{"workerID":"w1"}})"), "w1 later");
    EXPECT_EQ(post(url, R"({"data":{"workerID":"w2"}})"), "w2");
    EXPECT_EQ(post(url, R"({"data":{"workerID":"w3"}})"), "any");
    EXPECT_EQ(post(url, "not json"), "any");
    // The member pointer also works on another path, here choosing by /data/collection.
    EXPECT_EQ(post(session.base_url() + "/api/v2/cruddb",
                   R"({"data":{"collection":"SettingsGlobalJSONDB"}})"),
              "settings");
}

TEST(FakeServer, DocumentStoreAnswersDatabaseRequestsNoReplyTakes) {
    FakeServerSession session;
    // The store is seeded in the form {collection: {docID: doc}}.
    session.seed_store(Json{{"FlowsJSONDB", {{"F1", {{"_id", "F1"}, {"name", "one"}}}}}});
    const std::string url = session.base_url() + "/api/v2/cruddb";
    auto crud = [&](const std::string& collection, const std::string& mode, const std::string& id,
                    const Json& obj) {
        Json body{
            {"data", {{"collection", collection}, {"mode", mode}, {"docID", id}, {"obj", obj}}}};
        return Json::parse(post(url, body.dump()));
    };
    EXPECT_EQ(crud("FlowsJSONDB", "getById", "F1", Json::object()),
              (Json{{"_id", "F1"}, {"name", "one"}}));
    // A missing document is answered with JSON null.
    EXPECT_EQ(crud("FlowsJSONDB", "getById", "F9", Json::object()), nullptr);
    crud("StagedJSONDB", "insert", "a", Json{{"x", 1}});
    // update merges into the inserted document, so getAll below returns _id, x and y together.
    crud("StagedJSONDB", "update", "a", Json{{"y", 2}});
    crud("StatisticsJSONDB", "incdec", "statistics", Json{{"key", "n"}, {"inc", 1.5}});
    // incdec adds to the key each time: 1.5 + 1.0 gives the 2.5 checked below.
    crud("StatisticsJSONDB", "incdec", "statistics", Json{{"key", "n"}, {"inc", 1.0}});
    EXPECT_EQ(crud("StagedJSONDB", "getAll", "", Json::object()),
              (Json::array({{{"_id", "a"}, {"x", 1}, {"y", 2}}})));
    crud("FlowsJSONDB", "removeOne", "F1", Json::object());

    const Json store = session.store();
    // removeOne leaves the collection in place but empty.
    EXPECT_EQ(store["FlowsJSONDB"], Json::object());
    EXPECT_EQ(store["StatisticsJSONDB"]["statistics"]["n"], 2.5);

    // A scripted reply still answers first, and every request is recorded.
    session.set_reply_for_member("POST", "/api/v2/cruddb", "/data/collection", "StagedJSONDB",
                                 Json{{"body", "scripted"}});
    EXPECT_EQ(post(url, R"({"data":{"collection":"StagedJSONDB","mode":"getAll"}})"), "scripted");
    // Nine requests: two getById, an insert, an update, two incdec, a getAll, a removeOne and the
    // scripted getAll.
    EXPECT_EQ(session.requests().size(), 9u);
}

}  // namespace
}  // namespace vornu::test
