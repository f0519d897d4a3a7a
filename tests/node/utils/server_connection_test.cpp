/*
 * Tests the server connection helpers. parse_server_url splits a configured URL and API key into
 * host, port, base path and key, and keeps the text as given. build_request_url joins that
 * connection with a request path, clone_server_connection copies it, and add_retry_stop combines
 * stop checks. Every test builds its connection with parse_server_url, so all of them depend on
 * how it splits the address.
 */
#include "node/utils/server_connection.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(ParseServerUrl, KeepsTheConfiguredTextAndKeyBesideTheAddress) {
    // The trailing slash of "/x/" is dropped from basePath but kept in url.
    auto parsed = parse_server_url("http://10.0.0.5:8266/x/", "key-1");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->host, "10.0.0.5");
    EXPECT_EQ(parsed->basePath, "/x");
    EXPECT_EQ(parsed->port, 8266);
    EXPECT_EQ(parsed->apiKey, "key-1");
    EXPECT_EQ(parsed->url, "http://10.0.0.5:8266/x/")
        << "the configured text, for what is handed on as text";
    // Parsing attaches no logger; the clone test sets one afterwards.
    EXPECT_FALSE(parsed->logger.has_value());
    // Any scheme other than http or https is refused with this exact message.
    auto refused = parse_server_url("ftp://10.0.0.5", "key-1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "serverURL must start with http:// or https://");
}

TEST(BuildRequestUrl, JoinsSchemeHostGivenPortBaseAndOnePathSlash) {
    // Each row is server URL, request path and expected URL. Leading slashes on the path collapse
    // to one, and a base path's trailing slash is not doubled. Port 80 is kept as written, while a
    // missing port stays missing. "+8266" and "08266" both come out as 8266. An empty or all-slash
    // path leaves the base with one trailing slash.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"http://10.0.0.5:8266", "api/v2/cruddb", "http://10.0.0.5:8266/api/v2/cruddb"},
        {"http://10.0.0.5:8266", "/api/v2/cruddb", "http://10.0.0.5:8266/api/v2/cruddb"},
        {"http://10.0.0.5:8266", "///api/v2/cruddb", "http://10.0.0.5:8266/api/v2/cruddb"},
        {"https://10.0.0.5/base/", "/api/v2/status", "https://10.0.0.5/base/api/v2/status"},
        {"http://10.0.0.5:80", "x", "http://10.0.0.5:80/x"},
        {"http://10.0.0.5", "x", "http://10.0.0.5/x"},
        {"http://10.0.0.5:+8266", "x", "http://10.0.0.5:8266/x"},
        {"http://10.0.0.5:08266", "x", "http://10.0.0.5:8266/x"},
        {"https://h/base", "", "https://h/base/"},
        {"https://h/base", "/", "https://h/base/"},
        {"https://h/base", "///", "https://h/base/"},
    };
    for (const auto& [server_url, path, url] : cases) {
        SCOPED_TRACE(std::string(server_url) + " + " + path);
        auto connection = parse_server_url(server_url, "");
        ASSERT_TRUE(connection.ok());
        EXPECT_EQ(build_request_url(*connection, path), url);
    }
}

TEST(CloneServerConnection, CopiesEveryFieldAndSharesTheLogLock) {
    auto original = parse_server_url("https://h:8443/base", "key");
    ASSERT_TRUE(original.ok());
    original->logger = new_logger_env_only("/tmp/vornu-clone-test.log");
    ServerConnection copy = clone_server_connection(*original);
    EXPECT_EQ(copy.host, "h");
    EXPECT_EQ(copy.basePath, "/base");
    EXPECT_EQ(copy.port, 8443);
    EXPECT_EQ(copy.apiKey, "key");
    EXPECT_EQ(copy.url, "https://h:8443/base");
    ASSERT_TRUE(copy.logger.has_value());
    EXPECT_EQ(copy.logger->path, original->logger->path);
    // The lock compares equal to the original's, so the two connections share it rather than the
    // copy getting its own.
    EXPECT_EQ(copy.logger->lock, original->logger->lock);
}

// A plugin session's end and an item's stop both end the retries.
TEST(AddRetryStop, EitherStopEndsTheRetries) {
    // All four pairs of earlier and added stops are tried; the combined check must be their OR.
    for (const bool earlier : {false, true}) {
        for (const bool added : {false, true}) {
            ServerConnection connection;
            connection.stop_retrying = [earlier] { return earlier; };
            add_retry_stop(connection, [added] { return added; });
            EXPECT_EQ(connection.stop_retrying(), earlier || added) << earlier << added;
        }
    }
    ServerConnection bare;
    // With no earlier stop, an empty added stop leaves stop_retrying empty, and a real one is then
    // installed alone.
    add_retry_stop(bare, {});
    EXPECT_FALSE(bare.stop_retrying);
    add_retry_stop(bare, [] { return true; });
    ASSERT_TRUE(bare.stop_retrying);
    EXPECT_TRUE(bare.stop_retrying());
}

}  // namespace
}  // namespace vornu
