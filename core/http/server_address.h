// The server's address as the node's configuration gives it (serverURL),
// split once by the one parser that every request and the socket link use.
//
// Only http:// and https:// are accepted, in lower case; the port, when given,
// is an unsigned 16-bit decimal; the base path keeps what follows the host
// without its trailing slashes. Pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

struct ServerAddress {
    std::string host;      // as written in serverURL, without the port
    std::string basePath;  // "" or "/..." without trailing slashes
    std::string scheme;    // "http" or "https"
    uint16_t port = 80;
    bool portGiven = false;  // serverURL names a port (then it is written into URLs)
};

Result<ServerAddress> parse_server_address(std::string_view server_url);

}  // namespace vornu
