// Path translation between the server's view of the library paths and the
// node's.
//
// A translator pairs a server-side prefix with the node-side prefix that
// stands for it. "serverToNode" rewrites server prefixes into node prefixes,
// "nodeToServer" the other way; any other direction changes nothing. A JSON
// tree is translated text by text: under a path key ("file", "_id", ...)
// only the start of the text may be replaced; under protected keys
// ("status", "pluginRaw", ...) nothing; under every other key and in arrays
// every occurrence that stands between delimiters (as in a command line)
// is. The longest prefix wins. The verbose trace (env `verboseLogs` exactly
// "true" where no flag is given) shows every change.
//
// request_with_path_translation posts a body translated node-to-server and
// translates the reply back, with the configured translators; it blocks the
// calling thread until the server has answered 200.
//
// Plain functions of their arguments plus the environment readings named;
// nothing is cached or shared, so any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces/path_translator_record.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

inline constexpr const char* kServerToNode = "serverToNode";
inline constexpr const char* kNodeToServer = "nodeToServer";

struct TranslationPair {
    std::string from;
    std::string to;
};

enum class PathKeyClass {
    Path,       // prefix mode
    Protected,  // never changed
    Other,      // substring mode (also every array element)
};

PathKeyClass classify_path_key(std::string_view key);

// The pairs of one call, normalised (norm_join_path, trailing separators
// removed), longest `from` first, equal lengths in list order. Translators
// with an empty side give none.
std::vector<TranslationPair> build_translation_pairs(std::string_view direction,
                                                     const std::vector<IpathTranslators>& list);

// One text under a key of the given class.
std::string translate_path_text(std::string_view text, PathKeyClass key_class,
                                const std::vector<TranslationPair>& pairs);

// True when env `verboseLogs` is exactly "true".
bool verbose_logs_enabled();

// A translated copy of the value; a bare text, number, boolean or null comes
// back unchanged. `logger` may be null (trace lines then go to standard output).
Json translate_json_paths(const Json& value, std::string_view direction,
                          const std::vector<IpathTranslators>& translators, const Logger* logger,
                          bool verbose);

// Verbose from `verboseLogs`, no logger.
Json translate_json_paths_env_verbose(const Json& value, std::string_view direction,
                                      const std::vector<IpathTranslators>& translators);

// One path server-to-node, with every "\" then turned into "/".
std::string translate_path_server_to_node(std::string_view path,
                                          const std::vector<IpathTranslators>& translators);

// Each entry with `server` and `node` exchanged and its extra keys dropped.
std::vector<IpathTranslators> convert_path_translators_in_place(
    std::vector<IpathTranslators> translators);

// Posts {"data": body} with post_json_parse; unless `skip_translation`, the
// body goes out translated node-to-server and the reply comes back
// server-to-node, with the configured translators and the connection's log.
// `retry_sleep` waits between failed attempts (see post_json_with_retry).
Json request_with_path_translation(const ServerConnection& connection, const NodeConfig& config,
                                   std::string_view path, Json body, bool skip_translation,
                                   const Sleeper& retry_sleep = {});
// The same, with the request's own failure (the retry loop gave up) as the
// error instead of a reply: see post_json_parse_checked.
Result<Json> request_with_path_translation_checked(const ServerConnection& connection,
                                                   const NodeConfig& config, std::string_view path,
                                                   Json body, bool skip_translation,
                                                   const Sleeper& retry_sleep = {});

}  // namespace vornu
