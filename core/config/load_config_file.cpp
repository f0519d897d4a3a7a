/*
 * Merges the default configuration, the file and environment overrides, then writes the result
 * back atomically. merge_config_sources builds the object; write_config_file drops unsaved keys
 * and hands pretty JSON to save_config_atomically, which writes a temporary file in the target's
 * folder with write_temporary, renames it over the target and flushes the folder with sync_folder.
 * Any failure unlinks the temporary file before returning.
 */
#include "core/config/load_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/console.h"
#include "core/env.h"
#include "core/fd_write.h"
#include "core/os_error.h"
#include "core/random_source.h"
#include "core/utf8.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Paths inside JSON strings need "\\"; a lone "\" usually means a pasted Windows path.
void warn_about_single_backslashes(const std::string& text) {
    // Warns only when there is a backslash and no doubled pair anywhere in the text.
    if (text.find('\\') == std::string::npos || text.find("\\\\") != std::string::npos) return;
    console_write_err(
        "It seems the config is using backslashes and not double backslashes.\n"
        "Make sure to use double backslashes in paths or the config may be invalid\n");
}

// Eight random bytes, each as two lowercase hex digits, give sixteen characters.
std::string random_hex_16() {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += fmt::format("{:02x}", byte(thread_random()));
    return out;
}

// Creates, fills and flushes the temporary file; the caller removes it on failure.
Status write_temporary(const std::string& temp, const std::string& target, std::string_view bytes) {
    // The file holds the API key: a new one is for its owner only, and a rewrite
    // keeps whatever permissions someone gave the file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(os_error_text(errno));
    struct stat existing {};
    // When the target exists, its permission bits replace the 0600 of the new file.
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
    Status status = write_all_to_fd(fd, bytes);
    // The flush runs only after a complete write; a close error is recorded only when no earlier
    // step failed, but the descriptor is closed in every case.
    if (status && ::fsync(fd) != 0) status = make_error(os_error_text(errno));
    if (::close(fd) != 0 && status) status = make_error(os_error_text(errno));
    return status;
}

Status sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    Status status;
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (::fsync(fd) != 0 && errno != EINVAL) status = make_error(os_error_text(errno));
    ::close(fd);
    return status;
}

}  // namespace

Result<std::string> read_config_text(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return text;
    if (!is_valid_utf8(*text)) return make_error("Config file is not valid UTF-8");
    return text;
}

Result<Json> merge_config_sources(const std::string& path, Json defaults,
                                  const std::vector<std::string>& keys,
                                  const std::vector<std::string>& unsavedKeys) {
    if (!defaults.is_object())
        return make_error("Default config did not serialize to a JSON object");
    Json merged = std::move(defaults);

    struct stat st {};
    // A path that cannot be stat'ed is treated as no file, and the defaults are kept.
    if (::stat(path.c_str(), &st) == 0) {
        auto text = read_config_text(path);
        if (!text) return make_error(text.error());
        warn_about_single_backslashes(*text);
        Json file;
        try {
            file = Json::parse(*text);
        } catch (const Json::exception& e) {
            return make_error(e.what());
        }
        // A file holding JSON that is not an object adds nothing.
        if (file.is_object()) {
            for (auto& [key, value] : file.items())
                if (!contains(unsavedKeys, key)) merged[key] = std::move(value);
        }
    }

    // Override names are the merged keys in order, then the record keys not yet among them; with
    // defaults {a, b} and keys [a, b, c], variables a, b and c are checked. An unsaved key can
    // still be set from the environment.
    std::vector<std::string> overrideKeys;
    for (const auto& item : merged.items())
        overrideKeys.push_back(item.key());
    for (const auto& key : keys)
        if (!contains(overrideKeys, key)) overrideKeys.push_back(key);
    for (const auto& key : overrideKeys)
        if (auto value = env_nonempty(key)) merged[key] = *value;
    return merged;
}

Status write_config_file(const std::string& path, const Json& merged,
                         const std::vector<std::string>& unsavedKeys) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has no parent to create; save_config_atomically then rejects it.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return make_error(ec.message());
    }
    Json saved = Json::object();
    for (const auto& [key, value] : merged.items())
        if (!contains(unsavedKeys, key)) saved[key] = value;
    return save_config_atomically(path, json_dump_pretty(saved));
}

Status save_config_atomically(const std::string& path, std::string_view bytes) {
    const fs::path target(path);
    // Rejects "/" or an empty path, and a bare name such as "config.json", because the temporary
    // file must sit in a named folder.
    if (!target.has_relative_path() || target.parent_path().empty())
        return make_error("Config path has no parent directory");
    const std::string name = target.filename().native();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return make_error("Config path has no file name");

    const std::string folder = target.parent_path().native();
    // For "Vornu_Node_Config.json" the temporary file is ".Vornu_Node_Config.json.<16 hex>.tmp" in
    // the same folder, so the rename stays on one file system.
    const std::string temp =
        (target.parent_path() / ("." + name + "." + random_hex_16() + ".tmp")).native();
    if (auto written = write_temporary(temp, path, bytes); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    // rename replaces the target in one step; readers see either the old file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    }
    // Flushing the folder makes the rename itself durable.
    return sync_folder(folder);
}

}  // namespace vornu
