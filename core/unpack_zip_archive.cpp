/*
 * Unpacks a Zip archive into a destination folder entry by entry, reading it through a libzip
 * function source over a descriptor opened here. Each entry name is split into path segments and
 * refused if it could leave the destination. Kind and permissions come from the name and any Unix
 * attributes. Folders are created along descriptor walks that refuse to pass a link, and files are
 * created in their parent's descriptor and filled chunk by chunk. The first failing entry stops
 * the run and its name is handed back; entries written before it stay.
 */
#include "core/unpack_zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fd_write.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace vornu {
namespace {

constexpr std::string_view kInvalid = "invalid Zip archive: ";
constexpr std::string_view kUnsupported = "unsupported Zip archive: ";

// The archive is read through our own close-on-exec descriptor: libzip's own
// file opening would leave a descriptor that concurrent children inherit.
struct ArchiveFile {
    // Not owned here: the UniqueFd in unpack_zip_archive keeps it open until the archive is
    // discarded.
    int fd = -1;
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;
    // Last failure of this source, handed to libzip on ZIP_SOURCE_ERROR.
    zip_error_t error;
};

zip_int64_t archive_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* file = static_cast<ArchiveFile*>(userdata);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Every open restarts reading at the first byte.
            file->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (file->offset >= file->size) return 0;
            // pread leaves the descriptor's own position alone, so offset is the only read
            // position. A short read returns fewer bytes and moves offset by just that many.
            const ssize_t got = ::pread(file->fd, data, len, static_cast<off_t>(file->offset));
            if (got < 0) {
                zip_error_set(&file->error, ZIP_ER_READ, errno);
                return -1;
            }
            file->offset += static_cast<zip_uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = file->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&file->error, data, len);
        case ZIP_SOURCE_SEEK: {
            // The libzip helper resolves whence and checks the target against size, setting
            // file->error itself when it is out of range.
            const zip_int64_t to =
                zip_source_seek_compute_offset(file->offset, file->size, data, len, &file->error);
            if (to < 0) return -1;
            file->offset = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(file->offset);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // Declares this source seekable as well as readable; any command not listed falls to
            // the default branch.
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The node's text for a reader failure: system failures in the operating
// system's words, archives the reader cannot handle as unsupported, the rest
// as invalid.
std::string reader_error_text(zip_error_t* error) {
    const int code = zip_error_code_zip(error);
    // A system code is used only when one was recorded. A failed pread records ZIP_ER_READ with
    // its errno, so that errno is reported in the system's words.
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        return os_error_text(zip_error_code_system(error));
    }
    switch (code) {
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            return std::string(kUnsupported) + "Password required to decrypt file";
        case ZIP_ER_MULTIDISK:
            return std::string(kUnsupported) + "Support for multi-disk files is not implemented";
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
            return std::string(kUnsupported) + zip_error_strerror(error);
        default:
            return std::string(kInvalid) + zip_error_strerror(error);
    }
}

Error invalid(std::string_view reason) {
    return make_error(std::string(kInvalid) + std::string(reason));
}

// The entry name as path segments below the destination. Anything that could
// land outside it, or be read differently on another system, is refused.
Result<std::vector<std::string>> entry_segments(std::string_view name) {
    const Error bad = invalid("Invalid file path");
    if (name.empty() || name.front() == '/') return bad;
    if (name.find('\\') != std::string_view::npos) return bad;
    if (name.find('\0') != std::string_view::npos) return bad;
    // "C:file" or "C:/file": a drive path on the systems that have them.
    if (name.size() >= 2 && name[1] == ':') return bad;
    std::vector<std::string> segments;
    size_t start = 0;
    // Empty and "." segments are dropped, and ".." anywhere refuses the name: "a//./b/" gives
    // ["a", "b"], "./" gives none, "a/../b" is refused.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") return bad;
        if (!segment.empty() && segment != ".") segments.emplace_back(segment);
        start = end + 1;
    }
    return segments;
}

// Opens (creating when missing) each folder below `root` in turn, refusing to
// pass through a symbolic link.
Result<UniqueFd> open_folder_path(const UniqueFd& root, const std::vector<std::string>& segments,
                                  size_t count, mode_t mode) {
    // Duplicated with close-on-exec so the walk can replace its own descriptor without closing
    // root, which the caller reuses for every entry.
    UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return make_error(os_error_text(errno));
    for (size_t i = 0; i < count; ++i) {
        const char* segment = segments[i].c_str();
        const bool last = i + 1 == count;
        // EEXIST lets an existing folder be reused. A file or link already at that name is then
        // refused by openat, because O_DIRECTORY and O_NOFOLLOW fail on either.
        if (::mkdirat(current.get(), segment, 0755) != 0 && errno != EEXIST) {
            return make_error(os_error_text(errno));
        }
        UniqueFd next(
            ::openat(current.get(), segment, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return make_error(os_error_text(errno));
        // Only the last folder is changed, and only for a nonzero mode. The owner always gets rwx
        // and no one else gets write: 0555 and 0777 both become 0755, while 0700 stays.
        if (last && mode != 0 && ::fchmod(next.get(), (mode & 0755) | 0700) != 0) {
            return make_error(os_error_text(errno));
        }
        current = std::move(next);
    }
    return current;
}

// Creates or truncates the file without following a link in its place; a
// link already there is replaced by the file.
Result<UniqueFd> create_file_at(const UniqueFd& folder, const std::string& name) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd file(::openat(folder.get(), name.c_str(), flags, 0644));
    // ELOOP from O_NOFOLLOW means a link sits at the name; the link itself is removed and the file
    // created in its place, so nothing is written through it.
    if (!file.valid() && errno == ELOOP) {
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            return make_error(os_error_text(errno));
        }
        file = UniqueFd(::openat(folder.get(), name.c_str(), flags, 0644));
    }
    if (!file.valid()) return make_error(os_error_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return make_error(os_error_text(errno));
    // Anything that opened but is not a regular file is refused with the EISDIR text.
    if (!S_ISREG(st.st_mode)) return make_error(os_error_text(EISDIR));
    return file;
}

Status copy_entry(zip_t* archive, zip_uint64_t index, int fd) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) return make_error(reader_error_text(zip_get_error(archive)));
    // Each chunk of up to 64 KiB is written whole before the next read.
    std::array<char, 65536> buffer;
    Status status;
    while (true) {
        // The reader checks the entry's CRC once its last byte has been read.
        const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
        // A CRC mismatch appears here on the last read, after the earlier chunks are already in
        // the file.
        if (got < 0) {
            status = make_error(reader_error_text(zip_file_get_error(entry)));
            break;
        }
        if (got == 0) break;
        status = write_all_to_fd(fd, std::string_view(buffer.data(), static_cast<size_t>(got)));
        if (!status) break;
    }
    zip_fclose(entry);
    return status;
}

enum class EntryKind { File, Folder };

struct EntryType {
    EntryKind kind = EntryKind::File;
    mode_t permissions = 0;  // 0: none recorded
};

Result<EntryType> entry_type(zip_t* archive, zip_uint64_t index, std::string_view name) {
    EntryType type;
    // A trailing slash marks a folder. Unix attributes below can make a name without a slash a
    // folder, but never turn a slash name into a file.
    type.kind = !name.empty() && name.back() == '/' ? EntryKind::Folder : EntryKind::File;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
        return make_error(reader_error_text(zip_get_error(archive)));
    }
    // Attributes from other systems are ignored, leaving permissions 0 so nothing is changed
    // later.
    if (opsys != ZIP_OPSYS_UNIX) return type;
    // Unix entries keep st_mode in the top 16 bits: attributes 0x81A40000 give 0100644, a regular
    // file with permissions 0644.
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            break;
        case S_IFDIR:
            type.kind = EntryKind::Folder;
            break;
        case S_IFLNK:
            return invalid("Symbolic link entries are not supported");
        default:
            return invalid("Device and special file entries are not supported");
    }
    // All twelve permission bits are kept here, setuid and sticky included; the callers mask them.
    type.permissions = mode & 07777;
    return type;
}

// `entry_name` gets the entry's name as soon as it is known.
Status unpack_entry(zip_t* archive, zip_uint64_t index, const UniqueFd& root,
                    std::string& entry_name) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return make_error(reader_error_text(zip_get_error(archive)));
    // Stored before any check, so failed_entry names this entry even when a later step fails.
    entry_name = raw_name;
    const std::string_view name(raw_name);
    zip_stat_t st;
    if (zip_stat_index(archive, index, 0, &st) != 0) {
        return make_error(reader_error_text(zip_get_error(archive)));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        return make_error(std::string(kUnsupported) + "Password required to decrypt file");
    }
    auto segments = entry_segments(name);
    if (!segments) return Error{segments.error()};
    auto type = entry_type(archive, index, name);
    if (!type) return Error{type.error()};

    if (type->kind == EntryKind::Folder) {
        // Recorded permissions apply only to the entry's own last folder, and its descriptor is
        // closed at once.
        auto folder = open_folder_path(root, *segments, segments->size(), type->permissions);
        if (!folder) return Error{folder.error()};
        return {};
    }
    // A file named "." has no segments left and nothing to create.
    if (segments->empty()) return invalid("Invalid file path");
    // Parents are walked with mode 0, so folders created on the way keep mkdirat's 0755 less the
    // umask.
    auto parent = open_folder_path(root, *segments, segments->size() - 1, 0);
    if (!parent) return Error{parent.error()};
    auto file = create_file_at(*parent, segments->back());
    if (!file) return Error{file.error()};
    // The owner keeps write: a read-only file would fail the next sync's rewrite.
    if (const mode_t perms = (type->permissions & 0755) | 0200; type->permissions != 0) {
        // 0444 becomes 0644 and 04755 becomes 0755; with nothing recorded the file keeps openat's
        // 0644 less the umask.
        if (::fchmod(file->get(), perms) != 0) return make_error(os_error_text(errno));
    }
    return copy_entry(archive, index, file->get());
}

}  // namespace

Status unpack_zip_archive(const std::filesystem::path& archive_path,
                          const std::filesystem::path& destination) {
    std::string failed_entry;
    return unpack_zip_archive(archive_path, destination, failed_entry);
}

Status unpack_zip_archive(const std::filesystem::path& archive_path,
                          const std::filesystem::path& destination, std::string& failed_entry) {
    // Cleared first, so a failure before any entry, such as an unreadable archive, leaves it
    // empty.
    failed_entry.clear();
    UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive_fd.valid()) return make_error(os_error_text(errno));
    struct stat archive_stat {};
    if (::fstat(archive_fd.get(), &archive_stat) != 0) return make_error(os_error_text(errno));
    // A folder is refused here with the EISDIR text before libzip sees it.
    if (S_ISDIR(archive_stat.st_mode)) return make_error(os_error_text(EISDIR));

    ArchiveFile file;
    file.fd = archive_fd.get();
    file.size = static_cast<zip_uint64_t>(archive_stat.st_size);
    zip_error_init(&file.error);
    zip_error_t error;
    zip_error_init(&error);
    // `file` lives in this frame and is read by the source until zip_discard below, so it must
    // outlive the archive.
    zip_source_t* source = zip_source_function_create(archive_source, &file, &error);
    if (source == nullptr) {
        std::string text = reader_error_text(&error);
        zip_error_fini(&error);
        zip_error_fini(&file.error);
        return make_error(std::move(text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string text = reader_error_text(&error);
        // No archive took the source, so it is freed here.
        zip_source_free(source);
        zip_error_fini(&error);
        zip_error_fini(&file.error);
        return make_error(std::move(text));
    }
    zip_error_fini(&error);

    Status status;
    std::error_code ec;
    // Its error is ignored; the open below reports a destination that still cannot be used.
    std::filesystem::create_directories(destination, ec);
    // The destination itself is opened without O_NOFOLLOW, so a link there is followed; links are
    // refused only below it.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        status = make_error(os_error_text(errno));
    } else {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        std::string entry_name;
        // Stops at the first failed entry. entry_name is cleared for each entry, so one that fails
        // before its name is read leaves failed_entry empty.
        for (zip_int64_t i = 0; i < count && status; ++i) {
            entry_name.clear();
            status = unpack_entry(archive, static_cast<zip_uint64_t>(i), root, entry_name);
        }
        if (!status) failed_entry = entry_name;
    }
    // Discarded without writing, since it was opened read-only, before archive_fd closes at
    // return.
    zip_discard(archive);
    zip_error_fini(&file.error);
    return status;
}

}  // namespace vornu
