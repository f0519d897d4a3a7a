/*
 * Picks the form of the registration header from the server's version text, then encodes the
 * payload as ASCII-only JSON or as Base64 of compact JSON.
 */
#include "node/node_management/socket_config_header.h"

#include "core/base64.h"
#include "core/trim_unicode.h"
#include "core/updater/version_number.h"

namespace vornu {

bool use_plain_config_header(std::string_view server_version) {
    if (trim_unicode_space(server_version).empty()) return false;
    std::string undotted;
    for (const char c : server_version)
        if (c != '.') undotted += c;
    // Only decides whether the text reads as a number; for example, "v2.36" stops at 'v' and takes
    // the Base64 form.
    std::string_view text = trim_unicode_space(undotted);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    // The comparison uses the original text, dots included, so version_to_number parses it itself.
    return version_to_number(server_version) <= LAST_PLAIN_CONFIG_SERVER_VERSION;
}

std::string encode_config_header(const Json& payload, std::string_view server_version) {
    if (use_plain_config_header(server_version)) {
        // Compact output with ensure_ascii on; invalid UTF-8 is replaced instead of throwing.
        return payload.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    return base64_encode(json_dump_compact(payload));
}

}  // namespace vornu
