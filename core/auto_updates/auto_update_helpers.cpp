/*
 * Provides the path checks, digests and copy that the update steps rest on, all built on
 * fs_path_exists, sha256_file_hex and fs_remove_any. hash_file never fails: an unreadable file
 * gives a short random text, so a comparison that involves it does not match. copy_file_if_changed
 * checks the source, creates the parent folder, and skips the copy when the digests match.
 * Otherwise it writes a temporary file beside the destination, clears a folder standing in the
 * way, and renames the file into place.
 */
#include "core/auto_updates/auto_update_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/auto_updates/auto_update_log.h"
#include "core/file_copy.h"
#include "core/fs_utils.h"
#include "core/norm_join_path.h"
#include "core/os_error.h"
#include "core/random_source.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomTextLength = 6;

// Adding 32 moves only A-Z down to a-z, for example 'A' (65) becomes 'a' (97); every other byte
// stays as it is.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

}  // namespace

std::string shown_path(const fs::path& path) {
    const std::string text = to_utf8_lossy(path.native());
    return norm_join_path({text});
}

bool path_exists_async(const fs::path& path) {
    return fs_path_exists(path.native());
}

Status assert_path_exists(const fs::path& path) {
    if (path_exists_async(path)) return {};
    return make_error(fmt::format("Path should exist: {}", shown_path(path)));
}

Status assert_path_not_exists(const fs::path& path) {
    if (!path_exists_async(path)) return {};
    return make_error(fmt::format("Path should not exist: {}", shown_path(path)));
}

Status remove_path_if_exists(const fs::path& path) {
    if (!path_exists_async(path)) return {};
    return fs_remove_any(path.native());
}

std::string hash_file(const fs::path& path, const Logger& logger) {
    auto digest = sha256_file_hex(path);
    if (digest) return std::move(digest.value());
    log_auto_update(logger, 1,
                    fmt::format("Error reading file for hash check: {}", digest.error()));
    // Each read failure gives a new six-character draw, which is shorter than any 64-digit digest.
    return random_alnum_text();
}

Status assert_files_match(const fs::path& first, const fs::path& second, const Logger& logger) {
    if (!path_exists_async(first) || !path_exists_async(second)) {
        return make_error(fmt::format("One or both paths do not exist: {}, {}", shown_path(first),
                                      shown_path(second)));
    }
    // Each of the two calls may log its own read error.
    if (hash_file(first, logger) == hash_file(second, logger)) return {};
    return make_error(
        fmt::format("File hashes do not match: {}, {}", shown_path(first), shown_path(second)));
}

Status copy_file_if_changed(const fs::path& source, const fs::path& destination,
                            const Logger& logger) {
    // The source first: a missing or unreadable one must not cost the
    // destination, which may be the only launcher left.
    struct stat st {};
    // stat follows links, so a link to a regular file counts as a regular file. Opening the file
    // and closing it at once shows that it can be read before the destination is touched.
    if (::stat(source.c_str(), &st) != 0) return make_error(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return make_error(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    if (const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else {
        return make_error(os_error_text(errno));
    }

    const fs::path folder = destination.parent_path();
    // An empty parent means the current folder; in that case the temporary file goes in ".".
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return make_error(ec.message());
    }
    // Identical content means nothing is written. An unreadable destination hashes to random text
    // and so is replaced.
    if (path_exists_async(destination) &&
        hash_file(source, logger) == hash_file(destination, logger)) {
        return {};
    }

    // The temporary file sits in the destination's own folder, so the rename below stays on one
    // file system and replaces the destination in one step.
    const fs::path temporary =
        (folder.empty() ? fs::path(".") : folder) / ("update." + random_alnum_text() + ".tmp");
    if (auto copied = copy_regular_file(source, temporary); !copied) {
        std::error_code ignored;
        // Removal errors are ignored so that the copy's error is the one returned; every failure
        // path below does the same.
        fs::remove(temporary, ignored);
        return copied;
    }
    // rename() replaces a file but not a folder standing in the way.
    struct stat existing {};
    // lstat does not follow links, so only a real folder is removed here; a link standing in the
    // way is replaced by the rename.
    if (::lstat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        if (auto removed = fs_remove_any(destination.native()); !removed) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return removed;
        }
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        // errno is saved because fs::remove below may change it.
        const int err = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return make_error(os_error_text(err));
    }
    return {};
}

std::string random_alnum_text() {
    std::string text;
    for (size_t i = 0; i < kRandomTextLength; ++i)
        text.push_back(kAlnum[random_index(kAlnum.size())]);
    return text;
}

bool contains_ignore_ascii_case(std::string_view bytes, std::string_view needle) {
    // Both sides go through the same lossy conversion and lowering, so "AutoUpdate" is found in
    // "...autoupdate..." while non-ASCII characters must match exactly.
    const std::string haystack = ascii_lower(to_utf8_lossy(bytes));
    return haystack.find(ascii_lower(to_utf8_lossy(needle))) != std::string::npos;
}

}  // namespace vornu
