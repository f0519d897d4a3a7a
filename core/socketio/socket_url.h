// The server address of the socket link, split for the engine.io transport.
//
// Accepts http, https, ws and wss URLs; https and wss mean TLS. The request
// path is the URL's own path when it has one beyond "/", else "/socket.io/";
// it always ends in '/', as the server matches it with the slash. Query and
// fragment are not used. Pure function, usable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

struct SocketUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string path;  // request path, ends in '/'
    // Host header value: host, bracketed for IPv6, with the port when it is
    // not the scheme's default.
    std::string host_header;
};

Result<SocketUrl> parse_socket_url(std::string_view url);

}  // namespace vornu
