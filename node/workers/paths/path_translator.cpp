/*
 * Rewrites path texts inside JSON trees between the server's prefixes and the node's.
 * build_translation_pairs turns the configured translators into from/to pairs for one direction.
 * walk and visit_child descend a copy of the tree, classify each object key, and hand every string
 * to translate_path_text, which picks prefix mode, substring mode or no change. A
 * PathTranslationTrace is passed down only when verbose, and then also gets the dotted key path of
 * each change. The request functions wrap a server post: a node-to-server pass on the body, then a
 * server-to-node pass on a successful reply.
 */
#include "node/workers/paths/path_translator.h"

#include <algorithm>
#include <array>

#include "core/env.h"
#include "core/norm_join_path.h"
#include "node/configs/config_handler.h"
#include "node/utils/json_posts.h"
#include "node/workers/paths/path_translation_trace.h"

namespace vornu {
namespace {

// Keys are compared exactly and case-sensitively: "Directory" matches, "directory" falls to Other.
constexpr std::array<std::string_view, 13> kPathKeys = {
    "_id",      "file",     "cache",     "folder",    "output",     "workDir",   "filename",
    "filePath", "homePath", "Directory", "inputFile", "SourceFile", "outputFile"};

// The class applies only to string values, so a string directly under one of these keys is never
// changed. An object or array under such a key is still walked, and its children are classified by
// their own keys.
constexpr std::array<std::string_view, 8> kProtectedKeys = {
    "status",          "pluginRaw",        "queueTags",         "basicQueueTags",
    "customQueueTags", "requiredNodeTags", "useBasicQueueTags", "requiredWorkerType"};

// What may stand right before and right after a path inside a longer text
// (command lines, quoted arguments, key=value pairs).
bool is_left_boundary(char c) {
    // No separator is a left boundary, so an occurrence must start the text or follow a delimiter
    // such as a space, a quote or "=". With from "/media", "/mnt/media" is left alone at position
    // 4 because "t" precedes it. ":" is included, which is why inside_drive_path is also checked.
    return std::string_view("\t\n\r \"'(,:;=[`{|").find(c) != std::string_view::npos;
}

bool is_right_boundary(char c) {
    // Separators are right boundaries, so a match may be followed by the rest of a path. With from
    // "/mnt/media", "in=/mnt/media/a.mkv" is replaced at position 3 because "/" follows, but
    // "in=/mnt/media2" is not, because "2" follows.
    return std::string_view("\t\n\r \"'),/:;=\\]`|}").find(c) != std::string_view::npos;
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Trailing "/" and "\" are stripped after norm_join_path, so that a match can be followed by a
// separator. A result made only of separators ends up empty, and both translators then skip the
// pair.
std::string normalised_side(const std::string& text) {
    std::string out = norm_join_path({text});
    while (!out.empty() && (out.back() == '/' || out.back() == '\\'))
        out.pop_back();
    return out;
}

// The first pair that matches wins, and pairs come longest first. A match must cover the whole
// text or end right before "/" or "\". With from "/mnt/media", "/mnt/media/a.mkv" becomes to +
// "/a.mkv", and "/mnt/media2" comes back unchanged.
std::string translate_prefix(std::string_view text, const std::vector<TranslationPair>& pairs) {
    for (const TranslationPair& pair : pairs) {
        const std::string& from = pair.from;
        if (from.empty() || from.size() > text.size()) continue;
        if (text.compare(0, from.size(), from) != 0) continue;
        if (text.size() != from.size() && text[from.size()] != '/' && text[from.size()] != '\\')
            continue;
        return pair.to + std::string(text.substr(from.size()));
    }
    return std::string(text);
}

// A drive path such as "C:/media": the occurrence at `pos` follows "C:" where
// the letter starts the text or a delimited word.
bool inside_drive_path(std::string_view text, size_t pos) {
    // "C:/media/x" with from "/media" at position 2 is refused. So is "src=C:/media" at position
    // 6, because "=" precedes the "C".
    if (pos < 2 || text[pos - 1] != ':' || !is_ascii_letter(text[pos - 2])) return false;
    return pos == 2 || is_left_boundary(text[pos - 3]);
}

// Boundaries and separators are ASCII, and an occurrence of a valid UTF-8
// `from` can only start on a character boundary, so a byte scan gives the
// same result as a character scan.
std::string translate_substrings(std::string_view text, const std::vector<TranslationPair>& pairs) {
    // `copied` marks where the text not yet written to `out` starts; `out` receives text only from
    // the first match on.
    std::string out;
    size_t copied = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        bool matched = false;
        // At each position preceded by a boundary, pairs are tried longest first. The first one
        // that fits both boundaries and is not inside a drive path is replaced.
        if (pos == 0 || is_left_boundary(text[pos - 1])) {
            for (const TranslationPair& pair : pairs) {
                const std::string& from = pair.from;
                if (from.empty() || text.size() - pos < from.size()) continue;
                if (text.compare(pos, from.size(), from) != 0) continue;
                const size_t end = pos + from.size();
                if (end < text.size() && !is_right_boundary(text[end])) continue;
                if (inside_drive_path(text, pos)) continue;
                out.append(text.substr(copied, pos - copied));
                out.append(pair.to);
                // Scanning resumes after the replaced source text, so replacements never overlap
                // and `to` is never rescanned. The next candidate's left boundary is read from the
                // source's last byte of `from`.
                pos = end;
                copied = end;
                matched = true;
                break;
            }
        }
        if (!matched) ++pos;
    }
    // Any match leaves `copied` above zero, because `from` is non-empty, so zero here means no
    // match and the text is returned whole.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// `pairs` is borrowed and must outlive the walk.
struct WalkContext {
    const std::vector<TranslationPair>& pairs;
    PathTranslationTrace* trace;  // null unless verbose
};

void walk(Json& node, const std::string& prefix, const WalkContext& ctx);

void visit_child(Json& child, std::string_view key, PathKeyClass key_class,
                 const std::string& prefix, const WalkContext& ctx) {
    if (child.is_string()) {
        const std::string& before = child.get_ref<const std::string&>();
        std::string after = translate_path_text(before, key_class, ctx.pairs);
        // `before` refers into the child's own string, so the trace must record it before the
        // child is reassigned. Only changed texts are written back and traced.
        if (after != before) {
            if (ctx.trace) ctx.trace->record(prefix + std::string(key), before, after);
            child = std::move(after);
        }
        return;
    }
    if (child.is_object() || child.is_array()) {
        // The "key." prefix is built only when tracing, so no path strings are made otherwise.
        walk(child, ctx.trace ? prefix + std::string(key) + "." : std::string(), ctx);
    }
}

// Object values are classified by their own key, while array elements always count as Other, so
// strings in an array under "file" are in substring mode. Trace paths join keys and indices with
// dots, as in "outObj.job.file" or "args.2".
void walk(Json& node, const std::string& prefix, const WalkContext& ctx) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            visit_child(it.value(), it.key(), classify_path_key(it.key()), prefix, ctx);
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i)
            visit_child(node[i], ctx.trace ? std::to_string(i) : std::string(), PathKeyClass::Other,
                        prefix, ctx);
    }
}

}  // namespace

PathKeyClass classify_path_key(std::string_view key) {
    if (std::find(kPathKeys.begin(), kPathKeys.end(), key) != kPathKeys.end())
        return PathKeyClass::Path;
    if (std::find(kProtectedKeys.begin(), kProtectedKeys.end(), key) != kProtectedKeys.end())
        return PathKeyClass::Protected;
    return PathKeyClass::Other;
}

std::vector<TranslationPair> build_translation_pairs(std::string_view direction,
                                                     const std::vector<IpathTranslators>& list) {
    std::vector<TranslationPair> pairs;
    const bool to_node = direction == kServerToNode;
    // Any direction other than the two constants gives no pairs, so the translation changes
    // nothing.
    if (!to_node && direction != kNodeToServer) return pairs;
    for (const IpathTranslators& translator : list) {
        if (translator.server.empty() || translator.node.empty()) continue;
        const std::string server = normalised_side(translator.server);
        const std::string node = normalised_side(translator.node);
        // In serverToNode the server side is `from`; in nodeToServer the node side is.
        pairs.push_back(to_node ? TranslationPair{server, node} : TranslationPair{node, server});
    }
    // The stable sort orders pairs by descending `from` length. With "/mnt" and "/mnt/media"
    // configured, "/mnt/media" is tried first; pairs of equal length keep their list order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const TranslationPair& a, const TranslationPair& b) {
                         return a.from.size() > b.from.size();
                     });
    return pairs;
}

std::string translate_path_text(std::string_view text, PathKeyClass key_class,
                                const std::vector<TranslationPair>& pairs) {
    if (pairs.empty() || key_class == PathKeyClass::Protected) return std::string(text);
    if (key_class == PathKeyClass::Path) return translate_prefix(text, pairs);
    return translate_substrings(text, pairs);
}

bool verbose_logs_enabled() {
    return env_equals("verboseLogs", "true");
}

Json translate_json_paths(const Json& value, std::string_view direction,
                          const std::vector<IpathTranslators>& translators, const Logger* logger,
                          bool verbose) {
    // The input is never modified; the copy is walked in place.
    Json copy = value;
    const std::vector<TranslationPair> pairs = build_translation_pairs(direction, translators);
    // With no usable pairs, nothing is walked or traced.
    if (pairs.empty()) return copy;
    PathTranslationTrace trace(logger);
    // The trace lives in this frame and is handed down only when verbose; finish prints nothing if
    // no change was recorded.
    walk(copy, std::string(), WalkContext{pairs, verbose ? &trace : nullptr});
    if (verbose) trace.finish(direction);
    return copy;
}

Json translate_json_paths_env_verbose(const Json& value, std::string_view direction,
                                      const std::vector<IpathTranslators>& translators) {
    return translate_json_paths(value, direction, translators, nullptr, verbose_logs_enabled());
}

std::string translate_path_server_to_node(std::string_view path,
                                          const std::vector<IpathTranslators>& translators) {
    Json wrapped = Json::object();
    // Placing the path under "file" makes it a path key, so only its start is translated.
    wrapped["file"] = std::string(path);
    Json translated = translate_json_paths_env_verbose(wrapped, kServerToNode, translators);
    std::string file = translated["file"].get<std::string>();
    // Separators become "/" after translation, so any "\" in `to` or in the rest of the path ends
    // up as "/" too.
    std::replace(file.begin(), file.end(), '\\', '/');
    return file;
}

std::vector<IpathTranslators> convert_path_translators_in_place(
    std::vector<IpathTranslators> translators) {
    // The list is taken by value and each entry's sides are swapped, so serverToNode applied to
    // the result maps node prefixes to server prefixes.
    for (IpathTranslators& translator : translators) {
        std::swap(translator.server, translator.node);
        translator.extra = Json::object();
    }
    return translators;
}

Result<Json> request_with_path_translation_checked(const ServerConnection& connection,
                                                   const NodeConfig& config, std::string_view path,
                                                   Json body, bool skip_translation,
                                                   const Sleeper& retry_sleep) {
    // With skip_translation, the body and the reply both pass through untouched.
    if (skip_translation)
        return post_json_parse_checked(connection, path, body, false, retry_sleep);
    // The connection's logger, when set, receives the trace lines; otherwise they go to standard
    // output.
    const Logger* logger = connection.logger ? &*connection.logger : nullptr;
    Json sent = translate_json_paths(body, kNodeToServer, config.pathTranslators, logger,
                                     verbose_logs_enabled());
    Result<Json> reply = post_json_parse_checked(connection, path, sent, false, retry_sleep);
    // A failed request is returned as it is, since there is no reply to translate.
    if (!reply) return reply;
    // verboseLogs is read again: a worker launch may have changed it meanwhile.
    return translate_json_paths(*reply, kServerToNode, config.pathTranslators, logger,
                                verbose_logs_enabled());
}

Json request_with_path_translation(const ServerConnection& connection, const NodeConfig& config,
                                   std::string_view path, Json body, bool skip_translation,
                                   const Sleeper& retry_sleep) {
    Result<Json> reply = request_with_path_translation_checked(
        connection, config, path, std::move(body), skip_translation, retry_sleep);
    // A failure is turned into a Json by gave_up_reply, so callers of this form always get a Json.
    return reply ? std::move(*reply) : gave_up_reply(reply.error());
}

}  // namespace vornu
