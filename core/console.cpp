#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vornu {
namespace {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void console_write(std::string_view text) {
    std::lock_guard guard(stdout_lock());
    write_all(STDOUT_FILENO, text);
}

void console_write_err(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

}  // namespace vornu
