/*
 * Wraps open, read, write and close in loops that resume after EINTR and after short transfers,
 * turning errno into the operating system's message text in each Status or Result.
 */
#include "core/fd_write.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/os_error.h"

namespace vornu {

Result<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; a read of zero bytes marks end of file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which could overwrite it.
            const int err = errno;
            ::close(fd);
            return make_error(os_error_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

Status write_all_to_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Status write_file_no_follow(const std::string& path, std::string_view data) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return make_error(os_error_text(errno));
    Status written = write_all_to_fd(fd, data);
    // A close failure is reported only when every write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && written) return make_error(os_error_text(errno));
    return written;
}

}  // namespace vornu
