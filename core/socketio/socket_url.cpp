#include "core/socketio/socket_url.h"

#include <algorithm>
#include <cctype>

namespace vornu {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value > 0 && value <= 65535;
}

bool valid_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<SocketUrl> parse_socket_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return make_error("server URL without scheme");
    const std::string scheme = lower(url.substr(0, scheme_end));
    SocketUrl out;
    if (scheme == "https" || scheme == "wss") {
        out.tls = true;
    } else if (scheme != "http" && scheme != "ws") {
        return make_error("unsupported server URL scheme: " + scheme);
    }

    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return make_error("server URL with blank or control characters in its path");
    }
    if (authority.find('@') != std::string_view::npos) {
        return make_error("server URL with user information");
    }

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return make_error("server URL with bad IPv6 host");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return make_error("server URL with bad IPv6 host");
            port = after.substr(1);
        }
        const bool hex = std::all_of(host.begin(), host.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        if (host.empty() || !hex) return make_error("server URL with bad IPv6 host");
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), valid_host_char)) {
            return make_error("server URL with bad host");
        }
    }
    const bool default_port = port.empty();
    if (!default_port && !valid_port(port)) return make_error("server URL with bad port");

    out.host = std::string(host);
    out.port = default_port ? (out.tls ? "443" : "80") : std::string(port);
    const std::string bracketed =
        host.find(':') != std::string_view::npos ? "[" + out.host + "]" : out.host;
    out.host_header = default_port ? bracketed : bracketed + ":" + out.port;

    if (path.empty() || path == "/") {
        out.path = "/socket.io/";
    } else {
        out.path = std::string(path);
        if (out.path.back() != '/') out.path.push_back('/');
    }
    return out;
}

}  // namespace vornu
