// Process file descriptors: a handle on one process that a reused pid can
// never redirect to another.
//
// Thin wrappers over the system calls (glibc 2.36's <sys/pidfd.h> lacks C++
// linkage). Each returns -1 with errno set on failure, like the calls.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace vornu {

// A close-on-exec pidfd for a process, readable once the process has exited.
inline int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

inline int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace vornu
