/*
 * Table-driven checks of parse_server_address. One table lists accepted URLs with the host, base
 * path, scheme, port and port-given flag each must yield. The other pairs refused URLs with the
 * exact error text each must produce. Each loop sets SCOPED_TRACE so that a failing row reports
 * its own URL.
 */
#include "core/http/server_address.h"

#include <gtest/gtest.h>

#include <utility>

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

// Trailing slashes are trimmed from the base path ("/a/b//" gives "/a/b", "//" gives ""), and
// query and fragment stay in it. A leading zero or plus sign is accepted in the port, userinfo
// stays in the host, and brackets stay on an IPv6 host.
TEST(ParseServerAddress, AcceptedUrls) {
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
        auto parsed = parse_server_address(c.url);
        // ASSERT stops the row before parsed-> is dereferenced on a failed result.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->basePath, c.base_path);
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->portGiven, c.port_given);
    }
}

TEST(ParseServerAddress, RefusedUrlsGiveTheParserTexts) {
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
        auto parsed = parse_server_address(url);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), text);
    }
}

}  // namespace
}  // namespace vornu
