// Streaming a build archive from the version store into a file.
//
// One GET without any header of the node's own (the version store is not
// the node's server), under the given limits; the body goes to disk through
// one 64 KiB buffer while its SHA-256 is computed. Progress lines "Download
// progress: {}%" come at least 10 points apart and only when the length is
// known. With an expected digest, an archive whose digest differs (or an
// expected text that is not 64 hex digits) is deleted and the download
// fails after the ERROR line "[AutoUpdate] Archive digest mismatch: expected
// {}, got {} ({size} bytes from {url})". Blocking, on the calling thread;
// calls share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_client.h"
#include "core/logger.h"
#include "core/result.h"

namespace vornu {

inline constexpr size_t UPDATE_DOWNLOAD_BUFFER_BYTES = 65536;
inline constexpr std::string_view ARCHIVE_DIGEST_MISMATCH = "Archive digest mismatch";

// Errors: "HTTP {status}", the client's or the system's text, or
// "Archive digest mismatch: expected {}, got {}".
Status download_update_file(const std::string& url, const std::filesystem::path& destination,
                            const Logger& logger, const HttpLimits& limits,
                            const std::optional<std::string>& expectedSha256);

// Content-Length as an optional "+" and decimal digits within 64 bits; 0
// (unknown) for anything else.
uint64_t parse_content_length(std::string_view text);

}  // namespace vornu
