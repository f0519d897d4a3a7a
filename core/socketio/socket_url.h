// The server address of the socket link, made ready for the engine.io
// transport from the address the node parsed once (parse_server_address).
//
// https means TLS. The request path is the server's base path with a '/'
// appended when there is one, else "/socket.io/": it always ends in '/', as
// the server matches it with the slash. What cannot be written into a
// request line or Host header (a host with other than letters, digits, '-',
// '.', '_' or a bracketed IPv6 address; a path with blanks, control
// characters, a query or a fragment) is refused. Pure function, any thread.
#pragma once

#include <string>

#include "core/http/server_address.h"
#include "core/result.h"

namespace vornu {

struct SocketUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string path;  // request path, ends in '/'
    // Host header value: host, bracketed for IPv6, with the port when the
    // server address names one.
    std::string host_header;
};

Result<SocketUrl> socket_url_of(const ServerAddress& server);

}  // namespace vornu
