/*
 * Checks a parsed server address and derives the strings the transport writes into its requests:
 * host without brackets, port text, Host header and request path. The scheme chooses TLS, and
 * anything but http or https is refused.
 */
#include "core/socketio/socket_url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vornu {
namespace {

bool valid_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ipv6_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

Result<SocketUrl> socket_url_of(const ServerAddress& server) {
    SocketUrl out;
    if (server.scheme == "https") {
        out.tls = true;
    } else if (server.scheme != "http") {
        return make_error("unsupported server URL scheme: " + server.scheme);
    }

    std::string_view host = server.host;
    // Requires more than two characters, so "[]" is not taken as bracketed and then fails the
    // plain host check on its brackets.
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
        if (!std::all_of(host.begin(), host.end(), ipv6_char)) {
            return make_error("server URL with bad IPv6 host");
        }
    } else if (host.empty() || !std::all_of(host.begin(), host.end(), valid_host_char)) {
        return make_error("server URL with bad host");
    }
    const std::string_view path = server.basePath;
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return make_error("server URL with blank or control characters in its path");
    }
    if (path.find_first_of("?#") != std::string_view::npos) {
        return make_error("server URL with a query or fragment");
    }

    out.host = std::string(host);
    out.port = std::to_string(server.port);
    // A host "[::1]" with port 8080 given yields host "::1" and Host header "[::1]:8080"; without
    // portGiven, the header is just "[::1]".
    out.host_header = bracketed ? server.host : out.host;
    if (server.portGiven) out.host_header += ":" + out.port;
    // A base path "/io" gives "/io/"; an empty one gives "/socket.io/".
    out.path = path.empty() ? "/socket.io/" : std::string(path) + "/";
    return out;
}

}  // namespace vornu
