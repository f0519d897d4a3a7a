/*
 * Starts a child by fork and exec, setting up its streams, working folder, process group and
 * parent-death signal in between. fork_exec makes a close-on-exec error pipe, blocks every signal
 * around the fork, then reads the pipe. End of file means exec succeeded and closed the child's
 * end. A full int means fail_in_child sent the child's errno, and the failed child is then reaped.
 */
#include "core/process/fork_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornu {
namespace {

[[noreturn]] void fail_in_child(int error_fd, int err) {
    // Retries on EINTR so the errno reaches the parent, which reports it instead of the 127 exit.
    while (::write(error_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
}

int attach_stream(Stdio mode, int target, int pipe_end) {
    switch (mode) {
        case Stdio::Pipe:
            return dup2(pipe_end, target) < 0 ? errno : 0;
        case Stdio::Null: {
            // Standard input opens read-only; the two output streams open write-only.
            const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) return errno;
            // When open already returned the target number (that slot was free), the descriptor
            // stays as it is; closing it would leave the stream closed.
            if (fd != target) {
                if (dup2(fd, target) < 0) return errno;
                ::close(fd);
            }
            return 0;
        }
        case Stdio::Inherit:
            return 0;
    }
    return 0;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ForkExecRequest& r, pid_t parent, int error_fd) {
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse; that is fine.
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &default_action, nullptr);

    if (r.new_process_group && setpgid(0, 0) != 0) fail_in_child(error_fd, errno);
    for (int target = 0; target < 3; ++target) {
        if (int e = attach_stream(r.modes[target], target, r.pipe_ends[target]))
            fail_in_child(error_fd, e);
    }
    if (r.cwd != nullptr && chdir(r.cwd) != 0) fail_in_child(error_fd, errno);
    if (r.parent_death_signal != 0) {
        if (prctl(PR_SET_PDEATHSIG, r.parent_death_signal, 0, 0, 0) != 0)
            fail_in_child(error_fd, errno);
        // The parent may have died before the setting took hold.
        if (getppid() != parent) _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    // Clears the all-blocked mask that fork_exec set before forking, so the program starts with no
    // signal blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A program name containing a slash is run as given; a bare name is looked up on PATH.
    if (std::strchr(r.program, '/') != nullptr) {
        execve(r.program, r.argv, r.envp);
    } else {
        execvpe(r.program, r.argv, r.envp);
    }
    fail_in_child(error_fd, errno);
}

}  // namespace

int fork_exec(const ForkExecRequest& request, pid_t& pid) {
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) return errno;
    // Above the standard streams, so the child's dup2 calls never hit it.
    for (int& fd : error_pipe) {
        if (fd > 2) continue;
        // Takes the lowest free descriptor from 3 up; a failure leaves -1, which the check below
        // catches.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    if (error_pipe[0] < 0 || error_pipe[1] < 0) {
        const int err = errno;
        for (int fd : error_pipe)
            if (fd >= 0) ::close(fd);
        return err;
    }

    const pid_t parent = getpid();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t forked = fork();
    if (forked == 0) run_child(request, parent, error_pipe[1]);
    // Saved before pthread_sigmask and close can overwrite errno.
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(error_pipe[1]);
    if (forked < 0) {
        ::close(error_pipe[0]);
        return fork_errno;
    }

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(error_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    // A full int means the child failed before or at exec and has already exited, so it is reaped
    // here; a zero-byte read means the program is running.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        while (waitpid(forked, &status, 0) < 0 && errno == EINTR) {
        }
        return child_errno;
    }
    pid = forked;
    return 0;
}

}  // namespace vornu
