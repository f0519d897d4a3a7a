/*
 * Builds one normalized path text in stages. Each segment's separators are normalized and empty
 * segments are dropped, and the rest are joined with single slashes. split_root then peels off a
 * root (UNC share, device prefix, drive, "/" or none), resolve_dots folds "." and ".." in what
 * remains, and compose reattaches the root. A trailing slash and a leading "./" of the input are
 * then restored.
 */
#include "core/norm_join_path.h"

#include <algorithm>
#include <cstddef>

namespace vornu {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_with_drive(std::string_view s) {
    return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':';
}

// "C:" or "C:." alone: the bare drive, which must not become "C:/".
bool is_bare_drive(std::string_view s) {
    return starts_with_drive(s) && (s.size() == 2 || (s.size() == 3 && s[2] == '.'));
}

// kDriveRelative is "C:x" (a drive without a slash after it); only kAbsolute roots swallow ".."
// pieces that climb above them.
enum class RootKind { kRelative, kDriveRelative, kAbsolute };

struct SplitRoot {
    std::string root;
    std::string rest;
    RootKind kind = RootKind::kRelative;
};

// Network and device paths: "//", "//./x", "//?/x", "//server/share/rest".
SplitRoot split_double_slash_root(const std::string& joined) {
    // Input here has been through normalize_separators, so it starts with exactly two slashes.
    if (joined == "//" || joined == "//.") return {"//", "", RootKind::kAbsolute};
    if (joined.size() >= 4 &&
        (joined.compare(0, 4, "//./") == 0 || joined.compare(0, 4, "//?/") == 0))
        return {joined.substr(0, 4), joined.substr(4), RootKind::kAbsolute};

    // Example: "//srv/share/a/b" gives root "//srv/share/" and rest "a/b"; "//srv/share" gives
    // root "//srv/share/" and an empty rest.
    const std::string after = joined.substr(2);
    const size_t first = after.find('/');
    const std::string server = after.substr(0, first);
    std::string share;
    std::string remainder;
    if (first != std::string::npos) {
        const size_t second = after.find('/', first + 1);
        share = after.substr(first + 1,
                             second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos) remainder = after.substr(second + 1);
    }
    // Without both server and share there is no share root; what follows the server is dropped.
    if (server.empty() || share.empty()) return {"//" + server, "", RootKind::kAbsolute};
    return {"//" + server + "/" + share + "/", remainder, RootKind::kAbsolute};
}

SplitRoot split_root(const std::string& joined) {
    if (joined.rfind("//", 0) == 0) return split_double_slash_root(joined);
    if (starts_with_drive(joined)) {
        // "C:/x" has root "C:/" and is absolute; "C:x" keeps root "C:" with rest "x".
        if (joined.size() >= 3 && joined[2] == '/')
            return {joined.substr(0, 3), joined.substr(3), RootKind::kAbsolute};
        return {joined.substr(0, 2), joined.substr(2), RootKind::kDriveRelative};
    }
    if (!joined.empty() && joined[0] == '/') return {"/", joined.substr(1), RootKind::kAbsolute};
    return {"", joined, RootKind::kRelative};
}

// Drops "." and empty pieces and applies ".."; above an absolute root ".." is dropped,
// otherwise it is kept in front.
std::string resolve_dots(const std::string& rest, RootKind kind) {
    std::vector<std::string_view> stack;
    std::string_view text(rest);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." cancels the previous real piece; otherwise it is kept for relative and
            // drive-relative paths. Example: relative "../a/../.." resolves to "../..", while
            // absolute "/../a" resolves to "/a".
            if (!stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else if (kind != RootKind::kAbsolute) {
                stack.push_back(piece);
            }
            continue;
        }
        stack.push_back(piece);
    }
    std::string out;
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i > 0) out += '/';
        out += stack[i];
    }
    return out;
}

std::string compose(const SplitRoot& split) {
    const std::string resolved = resolve_dots(split.rest, split.kind);
    switch (split.kind) {
        case RootKind::kRelative:
            // A relative path that resolves to nothing becomes ".", as in "a/.."; a drive-relative
            // one becomes "C:.".
            return resolved.empty() ? "." : resolved;
        case RootKind::kDriveRelative:
            return split.root + (resolved.empty() ? "." : resolved);
        case RootKind::kAbsolute:
            break;
    }
    // An absolute path that resolves to nothing is just its root, so "/a/.." gives "/".
    return split.root + resolved;
}

// A joined path that began with "./" keeps it, unless it now climbs with "..".
void keep_leading_dot_slash(std::string_view first_segment, std::string& result) {
    const std::string first = normalize_separators(first_segment);
    // Example: segments {"./a", "b"} resolve to "a/b" and get "./" back, giving "./a/b"; "./.."
    // resolves to ".." and stays as is.
    if (first.size() < 2 || first.compare(0, 2, "./") != 0) return;
    if (result.size() < 2 || (result.compare(0, 2, "./") != 0 && result.compare(0, 2, "..") != 0))
        result.insert(0, "./");
}

}  // namespace

std::string normalize_separators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const auto is_sep = [&](size_t k) { return text[k] == '/' || text[k] == '\\'; };
    if (!text.empty() && is_sep(0)) {
        size_t run = 0;
        while (i < text.size() && is_sep(i)) {
            ++i;
            ++run;
        }
        out += run >= 2 ? "//" : "/";
    }
    for (; i < text.size(); ++i) {
        if (is_sep(i)) {
            if (out.empty() || out.back() != '/') out += '/';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string norm_join_path(const std::vector<std::string_view>& segments) {
    std::vector<std::string> cleaned;
    cleaned.reserve(segments.size());
    // Segments that are empty after normalizing are dropped, so {"", "a"} joins as "a".
    for (const auto segment : segments) {
        std::string s = normalize_separators(segment);
        if (!s.empty()) cleaned.push_back(std::move(s));
    }
    if (cleaned.empty()) return ".";

    std::string result;
    // A lone bare drive skips splitting; its "." is removed again below, leaving "C:".
    if (cleaned.size() == 1 && is_bare_drive(cleaned[0])) {
        result = cleaned[0].substr(0, 2) + ".";
    } else {
        std::string joined;
        for (const auto& s : cleaned) {
            if (joined.empty()) {
                joined = s;
                continue;
            }
            if (joined.back() != '/') joined += '/';
            // Leading slashes of later segments are skipped, so {"a", "/b"} gives "a/b" rather
            // than starting over at "/b".
            joined.append(s, std::min(s.find_first_not_of('/'), s.size()));
        }
        // Only the last segment's trailing slash counts: {"x/"} gives "x/", while {"x/", "y"}
        // gives "x/y".
        const bool trailing_slash = cleaned.back().back() == '/';
        result = compose(split_root(joined));
        if (trailing_slash && result.back() != '/') result += '/';
    }

    // Checks the caller's first segment, not the first kept one.
    keep_leading_dot_slash(segments.front(), result);
    // "C:." (from any first character) means the bare drive "C:".
    if (result.size() == 3 && result[1] == ':' && result[2] == '.') result.pop_back();
    return result;
}

}  // namespace vornu
