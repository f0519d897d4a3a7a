// Base64 with the standard alphabet and "=" padding (RFC 4648).
//
// Encoding gives the padded standard form. Decoding is strict: the length is a multiple of four,
// padding only at the end, no white space or other characters, and unused bits of the last group
// zero. Anything else is not Base64. Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornu {

// The decoded bytes, or nothing when `text` is not strict Base64.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace vornu
