// The environment configuration: the node's configuration as one compact JSON
// object in the environment variable `vornuConfig`.
//
// Filled at start-up from the finished node configuration, read key by key by
// code that holds no copy of it, and inherited by child processes. It lives in
// the node's in-memory environment (core/env.h); set_env_config_value does
// its whole read, change and write under the environment lock, so updates
// from several threads are never lost. All functions are thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* kEnvConfigVariable = "vornuConfig";

// Stores the object as compact JSON, replacing any earlier value.
Status export_config_to_env(const Json& object);

// The object held in the variable; nothing when it is unset, empty or not
// UTF-8. Text that is not a JSON object prints the reader's error on standard
// error and gives nothing.
std::optional<Json> read_env_config();

Json env_config_or_empty();

// A copy of the key's value; null when the key is absent; the empty text when
// there is no object.
Json get_env_config_value(const std::string& key);

// Puts the key (in place, or appended); does nothing when there is no object.
void set_env_config_value(const std::string& key, Json value);

// A copy with `apiKey`, `authSecretKey` and `seededApiKey` replaced by "*****"
// where they hold a value that counts as set (true, a non-zero number, a
// non-empty text, any array or object).
Json redact_config_secrets(const Json& object);

}  // namespace vornu
