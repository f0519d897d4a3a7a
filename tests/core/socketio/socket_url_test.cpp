/*
 * Checks how a server address text becomes the parts of a socket.io link: the TLS flag, host,
 * port, request path and Host header. It also checks which texts are refused.
 */
#include "core/socketio/socket_url.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// Uses the same address parser as the rest of the program and passes its error on unchanged, then
// derives the socket URL from the parsed address.
Result<SocketUrl> socket_url_of_text(const std::string& text) {
    auto server = parse_server_address(text);
    if (!server) return make_error(server.error());
    return socket_url_of(*server);
}

TEST(SocketUrl, SplitsTheLinkAddress) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, path, host_header;
    };
    // Without a port, the scheme's default (443 or 80) fills the port but stays out of the Host
    // header, while an explicit port, even 80, stays in it. An empty path becomes /socket.io/, any
    // path ends with one slash and doubled slashes collapse, and IPv6 brackets are dropped from
    // the host but kept in the header.
    const Case cases[] = {
        {"http://10.0.0.5:8266", false, "10.0.0.5", "8266", "/socket.io/", "10.0.0.5:8266"},
        {"http://server:8266/", false, "server", "8266", "/socket.io/", "server:8266"},
        {"https://vornu.example.com", true, "vornu.example.com", "443", "/socket.io/",
         "vornu.example.com"},
        {"https://h:8443/base/io", true, "h", "8443", "/base/io/", "h:8443"},
        {"http://h/custom//", false, "h", "80", "/custom/", "h"},
        {"http://h:80", false, "h", "80", "/socket.io/", "h:80"},
        {"https://[::1]:9000", true, "::1", "9000", "/socket.io/", "[::1]:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = socket_url_of_text(c.url);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->host_header, c.host_header);
    }
}

// The socket link takes what every request takes: the one parser's rules,
// then what cannot be written into a request line or Host header.
TEST(SocketUrl, RefusesWhatCannotBeRequested) {
    // The texts refused here include a missing scheme, any scheme but lowercase http or https, an
    // empty host, and a bad or out-of-range port. Also refused are user info, broken brackets,
    // spaces, CR or LF, a query and a fragment.
    for (const char* bad :
         {"", "server:8266", "ftp://h", "ws://h", "HTTPS://h", "http://", "http://:80",
          "http://h:65536", "http://h:8x", "http://u:p@h:80", "http://u@h", "http://[::1",
          "http://[zz]:80", "http://h/a b", "http://h/a\r\nX: y", "http://h\r\n:80",
          "http://h/custom/?x=1", "http://h/a#f"}) {
        EXPECT_FALSE(socket_url_of_text(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace vornu
