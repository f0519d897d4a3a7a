/*
 * Builds zip archives with libzip. make_zip writes into an in-memory buffer source and reads the
 * finished bytes back. write_zip_archive and zip_folder open a file through open_for_writing and
 * add each entry, then set its Unix mode and compression through set_mode and store. A failing
 * call goes to fail, which discards the unfinished archive and throws.
 */
#include "tests/support/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>

namespace vornu::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(zip_t* archive, const std::string& what) {
    // The reason is read before zip_discard frees the archive whose error state holds it.
    const std::string reason = archive != nullptr ? zip_strerror(archive) : "cannot open";
    if (archive != nullptr) zip_discard(archive);
    throw std::runtime_error("zip archive: " + what + ": " + reason);
}

zip_t* open_for_writing(const fs::path& path) {
    int error = 0;
    // ZIP_TRUNCATE empties an existing archive at the path, so every call starts from nothing.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) fail(nullptr, path.string());
    return archive;
}

void set_mode(zip_t* archive, zip_int64_t index, mode_t mode, const std::string& name) {
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16) != 0) {
        fail(archive, name);
    }
}

void store(zip_t* archive, zip_int64_t index, const std::string& name) {
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
        fail(archive, name);
}

}  // namespace

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The extra reference keeps the buffer alive after zip_close, which would otherwise free the
    // source it was opened from.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : files) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    // The archive bytes reach the buffer only when zip_close writes them.
    zip_close(archive);
    zip_stat_t st;
    zip_source_stat(buffer, &st);
    std::string bytes(st.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

void write_zip_archive(const fs::path& path, const std::vector<ZipEntry>& entries) {
    zip_t* archive = open_for_writing(path);
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.folder) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            if (source == nullptr) fail(archive, entry.name);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) fail(archive, entry.name);
        if (entry.unix_mode) set_mode(archive, index, *entry.unix_mode, entry.name);
        if (entry.stored) store(archive, index, entry.name);
    }
    if (zip_close(archive) != 0) fail(archive, path.string());
}

void zip_folder(const fs::path& folder, const fs::path& archivePath, bool stored) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // symlink_status keeps links from being followed, so a link is neither added nor read as
        // its target.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_directory(status) || fs::is_regular_file(status)) paths.push_back(entry.path());
    }
    // Sorting gives a fixed entry order, with each folder before its contents.
    std::sort(paths.begin(), paths.end());
    zip_t* archive = open_for_writing(archivePath);
    for (const fs::path& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) fail(archive, path.string());
        std::string name = path.lexically_relative(folder).generic_string();
        zip_int64_t index = -1;
        if (S_ISDIR(st.st_mode)) {
            // The trailing slash marks the entry as a folder in the archive.
            name += "/";
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
            if (source == nullptr) fail(archive, name);
            index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) fail(archive, name);
        set_mode(archive, index, st.st_mode, name);
        // Folders have no data, so only files are stored uncompressed.
        if (stored && !S_ISDIR(st.st_mode)) store(archive, index, name);
    }
    if (zip_close(archive) != 0) fail(archive, archivePath.string());
}

}  // namespace vornu::test
