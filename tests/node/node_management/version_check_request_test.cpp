/*
 * Drives request_server_version against a fake server. It first posts the node's identity to the
 * version-check endpoint. On a 404 it falls back to a GET of the status endpoint plus a cruddb
 * read of the global settings, which supply the auto-update fields. A failure comes back as a
 * VersionCheckError with a kind and a status code, which log_version_check_error turns into one
 * log line. version_check_409_message reads a server message out of a 409 body.
 */
#include "node/node_management/version_check_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/closed_port.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using test::FakeServerSession;
using Lines = std::vector<std::string>;
using Kind = VersionCheckError::Kind;

// The key given here is what the server must receive as x-api-key.
ServerConnection connect_to(const std::string& baseUrl) {
    auto connection = parse_server_url(baseUrl, "secret-key");
    EXPECT_TRUE(connection) << connection.error();
    return *connection;
}

// These three fields reappear, in this order, in the version-check body.
NodeConfig node_config() {
    NodeConfig config;
    config.nodeID = "node-1";
    config.nodeName = "Fluffy-Fox";
    config.nodeType = "mapped";
    return config;
}

// A reply in the shape the fake server takes: a status and a body, where the body is either a
// string or JSON.
Json reply(int status, const Json& body) {
    return {{"status", status}, {"body", body}};
}

TEST(RequestServerVersion, PostsTheNodeIdentityInOrderWithTheNodeHeaders) {
    // The inContainer variable set to "true" gives inDocker true; set to "no", it gives false.
    for (const bool inDocker : {false, true}) {
        test::EnvGuard env;
        env.set("inContainer", inDocker ? "true" : "no");
        FakeServerSession server;
        server.set_reply("POST", VERSION_CHECK_PATH, reply(200, {{"version", "2.81.01"}}));
        test::LogCapture log;

        const auto result =
            request_server_version(connect_to(server.base_url()), node_config(), log.logger());
        ASSERT_TRUE(std::holds_alternative<ServerVersionInfo>(result));

        const Json records = server.requests();
        ASSERT_EQ(records.size(), 1u);
        const Json& request = records[0];
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/api/v2/nodes/version-check");
        // The body is compared as exact text, so the field order, the fixed engine and protocol
        // names and the current process id must all match.
        EXPECT_EQ(request["body"],
                  std::string(R"({"data":{"nodeVersion":"2.81.01","nodeEngine":"vask",)") +
                      R"("protocolVersion":"vask-bootstrap-1","nodeID":"node-1",)" +
                      R"("nodeName":"Fluffy-Fox","nodeType":"mapped","inDocker":)" +
                      (inDocker ? "true" : "false") +
                      ",\"processPid\":" + std::to_string(::getpid()) + "}}");
        EXPECT_EQ(test::recorded_header_values(request, "x-api-key"), Lines{"secret-key"});
        EXPECT_EQ(test::recorded_header_values(request, "content-type"), Lines{"application/json"});
        EXPECT_EQ(test::recorded_header_values(request, "x-vornu-request-source"), Lines{"node"});
        // A successful check logs nothing.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(RequestServerVersion, NotFoundFallsBackToStatusAndGlobalSettings) {
    struct Case {
        Json settings;
        std::string requiredVersion;
        bool autoUpdateNodes;
    };
    // The settings' autoUpdateServerVersion becomes requiredVersion as given, blanks kept; an
    // empty or missing value falls back to "latest". autoUpdateNodes comes only from the settings,
    // so it is false when they lack it, even though the status reply says true. The status reply's
    // requiredVersion is ignored.
    const Case cases[] = {
        {{{"autoUpdateNodes", true}, {"autoUpdateServerVersion", " 2.80.01 "}}, " 2.80.01 ", true},
        {{{"autoUpdateServerVersion", ""}}, "latest", false},
        {Json::object(), "latest", false},
    };
    for (const auto& c : cases) {
        FakeServerSession server;
        server.set_reply("POST", VERSION_CHECK_PATH, reply(404, "Not Found"));
        // The status reply's own auto-update fields are overridden by the settings.
        server.set_reply("GET", STATUS_PATH,
                         reply(200, {{"version", "2.81.01"},
                                     {"requiredVersion", "2.79.01"},
                                     {"autoUpdateNodes", true},
                                     {"buildDate", "b"}}));
        server.set_reply("POST", CRUDDB_PATH, reply(200, c.settings));
        test::LogCapture log;

        const auto result =
            request_server_version(connect_to(server.base_url()), node_config(), log.logger());
        ASSERT_TRUE(std::holds_alternative<ServerVersionInfo>(result));
        const auto& info = std::get<ServerVersionInfo>(result);
        EXPECT_EQ(info.version, "2.81.01");
        EXPECT_EQ(info.buildDate, "b");
        EXPECT_EQ(info.requiredVersion, c.requiredVersion);
        EXPECT_EQ(info.autoUpdateNodes, c.autoUpdateNodes);
        // The fallback is announced by a single INFO line.
        EXPECT_EQ(log.lines(), Lines{"INFO version-check endpoint not found, using fallback to "
                                     "status endpoint for backwards compatibility"});

        const Json records = server.requests();
        // Three requests are made: the failed version check, the status GET and the settings read.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1]["method"], "GET");
        EXPECT_EQ(records[1]["path"], "/api/v2/status");
        // The GET carries no body and no content type, but it still sends the api key.
        EXPECT_EQ(records[1]["bodyLength"], 0);
        EXPECT_TRUE(test::recorded_header_values(records[1], "content-type").empty());
        EXPECT_EQ(test::recorded_header_values(records[1], "x-api-key"), Lines{"secret-key"});
        EXPECT_EQ(records[2]["method"], "POST");
        EXPECT_EQ(records[2]["path"], "/api/v2/cruddb");
        EXPECT_EQ(records[2]["body"],
                  R"({"data":{"collection":"SettingsGlobalJSONDB","mode":"getById",)"
                  R"("docID":"globalsettings"}})");
    }
}

TEST(RequestServerVersion, FailedPassesAndTheirLines) {
    struct Case {
        const char* name;
        Json versionCheck;
        Json status;    // null: not set
        Json settings;  // null: not set
        Kind kind;
        uint16_t statusCode;
        std::string logged;
    };
    const Json good = reply(200, {{"version", "2.81.01"}});
    // A 401 gets its own message; other failing statuses, 302 among them, log the code and the
    // reply body. A whitespace-only version, or a body that is not JSON, is Invalid with status 0.
    // The last three cases fail in the fallback, where the failing step reports its own status and
    // body, as "gone" from the status endpoint shows.
    const Case cases[] = {
        {"401", reply(401, "no"), nullptr, nullptr, Kind::BadStatus, 401,
         "ERROR Server returned 401 Unauthorized. Please double check your API key."},
        {"500", reply(500, "boom"), nullptr, nullptr, Kind::BadStatus, 500,
         "ERROR Server returned HTTP 500: boom"},
        {"302 is not success", reply(302, ""), nullptr, nullptr, Kind::BadStatus, 302,
         "ERROR Server returned HTTP 302: "},
        {"blank version", reply(200, {{"version", "  "}}), nullptr, nullptr, Kind::Invalid, 0,
         "ERROR Failed to get Server version"},
        {"not JSON", reply(200, "<html>"), nullptr, nullptr, Kind::Invalid, 0,
         "ERROR Failed to get Server version"},
        {"status endpoint 404", reply(404, ""), reply(404, "gone"), good, Kind::BadStatus, 404,
         "ERROR Server returned HTTP 404: gone"},
        {"settings 401", reply(404, ""), good, reply(401, ""), Kind::BadStatus, 401,
         "ERROR Server returned 401 Unauthorized. Please double check your API key."},
        {"status blank version", reply(404, ""), reply(200, {{"version", ""}}), good, Kind::Invalid,
         0, "ERROR Failed to get Server version"},
    };
    for (const auto& c : cases) {
        FakeServerSession server;
        server.set_reply("POST", VERSION_CHECK_PATH, c.versionCheck);
        if (!c.status.is_null()) server.set_reply("GET", STATUS_PATH, c.status);
        if (!c.settings.is_null()) server.set_reply("POST", CRUDDB_PATH, c.settings);
        test::LogCapture log;

        const auto result =
            request_server_version(connect_to(server.base_url()), node_config(), log.logger());
        ASSERT_TRUE(std::holds_alternative<VersionCheckError>(result)) << c.name;
        const auto& error = std::get<VersionCheckError>(result);
        EXPECT_EQ(error.kind, c.kind) << c.name;
        EXPECT_EQ(error.status, c.statusCode) << c.name;

        test::LogCapture errorLog;
        std::vector<int> exits;
        // The exit callback is passed in, and none of these errors calls it.
        log_version_check_error(error, errorLog.logger(), [&](int code) { exits.push_back(code); });
        EXPECT_EQ(errorLog.lines(), Lines{c.logged}) << c.name;
        EXPECT_TRUE(exits.empty()) << c.name;
    }
}

// A refused connection is a Request error whose text holds ECONNREFUSED. It is logged as ERROR
// followed by that text alone, and it does not exit either.
TEST(RequestServerVersion, UnreachableServerIsARequestFailure) {
    test::ClosedPort closed;
    test::LogCapture log;
    const auto result =
        request_server_version(connect_to(closed.base_url()), node_config(), log.logger());
    ASSERT_TRUE(std::holds_alternative<VersionCheckError>(result));
    const auto& error = std::get<VersionCheckError>(result);
    EXPECT_EQ(error.kind, Kind::Request);
    EXPECT_NE(error.text.find("ECONNREFUSED"), std::string::npos) << error.text;

    log_version_check_error(error, log.logger(), [](int) { FAIL() << "no exit expected"; });
    EXPECT_EQ(log.lines(), Lines{"ERROR " + error.text});
}

TEST(VersionCheck409Message, ServerMessageOrTheFixedText) {
    const std::string fixed = "Server rejected Vornu Node version check with HTTP 409";
    struct Case {
        uint16_t status;
        std::string body;
        std::optional<std::string> expected;
    };
    // Only a BadStatus 409 yields a value. That value is the JSON string message, trimmed of
    // spaces and newlines, or the fixed text when the body is empty, not JSON, not an object, or
    // has a blank or non-string message. Other statuses give nothing.
    const Case cases[] = {
        {409, R"({"message":"  Node too old, update manually \n"})",
         "Node too old, update manually"},
        {409, "", fixed},
        {409, R"({"message":"   "})", fixed},
        {409, R"({"message":5})", fixed},
        {409, R"(["message"])", fixed},
        {409, "not json", fixed},
        {500, R"({"message":"x"})", std::nullopt},
        {401, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_check_409_message({Kind::BadStatus, c.status, c.body}), c.expected)
            << c.body;
    // The kind matters too: an Invalid error with status 409 gives nothing.
    EXPECT_EQ(version_check_409_message({Kind::Invalid, 409, ""}), std::nullopt);
}

}  // namespace
}  // namespace vornu
