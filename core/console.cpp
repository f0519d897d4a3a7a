/*
 * Writes text to standard output under one process-wide mutex, so lines from concurrent callers
 * never interleave; standard error writes skip the lock.
 */
#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/fd_write.h"

namespace vornu {
namespace {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void console_write(std::string_view text) {
    std::lock_guard guard(stdout_lock());
    (void)write_all_to_fd(STDOUT_FILENO, text);
}

void console_write_err(std::string_view text) {
    (void)write_all_to_fd(STDERR_FILENO, text);
}

}  // namespace vornu
