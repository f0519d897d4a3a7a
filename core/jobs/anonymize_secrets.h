// Secret masking of log messages.
//
// Replaces the values of `apiKey` and `authSecretKey` (compact JSON member,
// pretty-printed JSON member, single-quoted script member) and every bare token
// carrying the API-key or secret-key prefix by "*****". The logger masks every
// message with it. The patterns are compiled once, on first use, under a
// thread-safe one-time initialisation; afterwards the function is safe to call
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornu {

// Prefixes of the tokens the server issues: the node's API key and the
// server's secret key.
inline constexpr std::string_view kApiKeyTokenPrefix = "vapi_";
inline constexpr std::string_view kSecretKeyTokenPrefix = "vsec_";

// The masked text (equal to the input when nothing matched). Never fails.
std::string anonymize_secrets(std::string_view text);

}  // namespace vornu
