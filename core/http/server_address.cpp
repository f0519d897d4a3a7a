/*
 * Splits a serverURL into scheme, host, port and base path in one left-to-right pass. The scheme
 * prefix sets the default port. The first slash after it ends the host part. The last colon in the
 * host part starts a port that parse_port must accept whole.
 */
#include "core/http/server_address.h"

namespace vornu {
namespace {

// An unsigned 16-bit decimal with an optional leading "+".
Result<uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return make_error("cannot parse integer from empty string");
    // A sign with nothing after it, a lone "+", is refused like any other non-digit.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return make_error("invalid digit found in string");
    // Digits are taken left to right; the first fault found ends the reading.
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return make_error("invalid digit found in string");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so value stays below 655360 and cannot wrap; "65536" fails on
        // its last digit.
        if (value > 65535) return make_error("number too large to fit in target type");
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<ServerAddress> parse_server_address(std::string_view server_url) {
    ServerAddress address;
    std::string_view rest;
    if (server_url.starts_with("http://")) {
        address.scheme = "http";
        address.port = 80;
        rest = server_url.substr(7);
    } else if (server_url.starts_with("https://")) {
        address.scheme = "https";
        address.port = 443;
        rest = server_url.substr(8);
    } else {
        return make_error("serverURL must start with http:// or https://");
    }

    std::string_view host_part = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        host_part = rest.substr(0, slash);
        std::string_view base = rest.substr(slash);
        while (!base.empty() && base.back() == '/')
            base.remove_suffix(1);
        address.basePath = std::string(base);
    }

    std::string_view host = host_part;
    // A colon with nothing after it ("host:") fails with parse_port's empty-string error instead
    // of keeping the default port.
    if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
        host = host_part.substr(0, colon);
        address.portGiven = true;
        auto port = parse_port(host_part.substr(colon + 1));
        if (!port) return make_error(port.error());
        address.port = port.value();
    }
    if (host.empty()) return make_error("serverURL host is empty");
    address.host = std::string(host);
    return address;
}

}  // namespace vornu
