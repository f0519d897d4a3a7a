#include "node/utils/server_connection.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

struct ParsedCase {
    const char* url;
    const char* host;
    const char* base_path;
    const char* scheme;
    uint16_t port;
    bool port_given;
};

TEST(ParseServerUrl, AcceptedUrls) {
    const ParsedCase cases[] = {
        {"http://10.0.0.5:8266", "10.0.0.5", "", "http", 8266, true},
        {"https://10.0.0.5", "10.0.0.5", "", "https", 443, false},
        {"http://10.0.0.5", "10.0.0.5", "", "http", 80, false},
        {"http://10.0.0.5:8266/", "10.0.0.5", "", "http", 8266, true},
        {"http://10.0.0.5:8266//", "10.0.0.5", "", "http", 8266, true},
        {"http://10.0.0.5/a/b//", "10.0.0.5", "/a/b", "http", 80, false},
        {"https://10.0.0.5:+443", "10.0.0.5", "", "https", 443, true},
        {"http://10.0.0.5:08266/x?q=1#f", "10.0.0.5", "/x?q=1#f", "http", 8266, true},
        {"http://user:pw@host:81", "user:pw@host", "", "http", 81, true},
        {"http://[::1]:8266", "[::1]", "", "http", 8266, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_server_url(c.url, "key-1");
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->basePath, c.base_path);
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->portGiven, c.port_given);
        EXPECT_EQ(parsed->apiKey, "key-1");
        EXPECT_EQ(parsed->url, c.url) << "the configured text, for what is handed on as text";
        EXPECT_FALSE(parsed->logger.has_value());
    }
}

TEST(ParseServerUrl, RefusedUrlsGiveTheParserTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://10.0.0.5", "serverURL must start with http:// or https://"},
        {"ftp://10.0.0.5", "serverURL must start with http:// or https://"},
        {"http:/10.0.0.5", "serverURL must start with http:// or https://"},
        {" http://10.0.0.5", "serverURL must start with http:// or https://"},
        {"", "serverURL must start with http:// or https://"},
        {"http://", "serverURL host is empty"},
        {"https:///base", "serverURL host is empty"},
        {"http://:8266", "serverURL host is empty"},
        {"http://:", "cannot parse integer from empty string"},
        {"http://10.0.0.5:", "cannot parse integer from empty string"},
        {"http://10.0.0.5:80a", "invalid digit found in string"},
        {"http://10.0.0.5:-1", "invalid digit found in string"},
        {"http://10.0.0.5:+", "invalid digit found in string"},
        {"http://10.0.0.5: 80", "invalid digit found in string"},
        {"http://10.0.0.5:70000", "number too large to fit in target type"},
        {"http://[::1]", "invalid digit found in string"},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        auto parsed = parse_server_url(url, "");
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), text);
    }
}

TEST(BuildRequestUrl, JoinsSchemeHostGivenPortBaseAndOnePathSlash) {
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
    EXPECT_EQ(copy.logger->lock, original->logger->lock);
}

}  // namespace
}  // namespace vornu
