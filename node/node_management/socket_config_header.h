// The `config` opening header of the socket link: the registration payload.
//
// Servers up to version 2.36.01 read the payload as plain JSON text; later
// ones, and servers whose version the node does not know yet, read it in
// Base64. The plain form escapes every non-ASCII character as \uXXXX, since a
// header value carries bytes, not text. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

// version_to_number("2.36.01"): the newest server that reads the plain form.
inline constexpr int64_t LAST_PLAIN_CONFIG_SERVER_VERSION = 23601;

// True when the server version is known (a number after the dots are removed
// and leading white space skipped, with at most one sign) and is at most
// 2.36.01.
bool use_plain_config_header(std::string_view server_version);

// The header value for the payload: plain JSON with ASCII escapes, or the
// Base64 of its compact UTF-8 JSON text.
std::string encode_config_header(const Json& payload, std::string_view server_version);

}  // namespace vornu
