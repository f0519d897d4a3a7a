/*
 * Starts children and supervises them until they are reaped. spawn_child creates a pipe for each
 * piped stream and builds argv and envp. It then starts the program through fork_exec when a
 * parent-death signal is wanted, or through posix_spawn otherwise, and hands the parent's pipe
 * ends and a pidfd to a new ChildProcess. Waiting, reaping and signalling all go through lock_:
 * reap_locked records the status once, and the kill paths check reaped_ first so they never signal
 * a recycled pid. Waits block outside the lock, on the pidfd or in sleeps of at most 50 ms, so
 * another thread can kill meanwhile.
 */
#include "core/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/env.h"
#include "core/fd_write.h"
#include "core/os_error.h"
#include "core/process/fork_exec.h"
#include "core/process/pidfd.h"
#include "core/process/process_tree.h"

extern char** environ;

namespace vornu {
namespace {

// Closes a descriptor unless released.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
    // Hands the descriptor over, leaving -1 so the destructor closes nothing; every end not
    // released closes when its OwnedFd goes out of scope.
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// spawn_child releases only the parent's ends. The child's ends (in.read, out.write, err.write)
// close in the parent when spawn_child returns, so the parent's reads can reach end of file once
// every writer in the tree has let go.
struct PipePair {
    OwnedFd read;
    OwnedFd write;
};

// Pipe ends never take the numbers 0-2: the child's dup2 onto its standard
// streams must not overwrite an end it still needs.
int lift_above_std(int fd) {
    // A number from 3 up is kept as is. A number from 0 to 2 is duplicated to the lowest free
    // number from 3 up, still close-on-exec, and the original is closed; on failure the result is
    // -1.
    if (fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

int make_pipe(PipePair& pipe) {
    int fds[2];
    // Returns an error number rather than -1 so the caller can turn it into text; 0 means both
    // ends are ready.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read.fd = lift_above_std(fds[0]);
    pipe.write.fd = lift_above_std(fds[1]);
    // When a lift failed, errno comes from fcntl; the end that did lift is still owned and closes
    // with the PipePair.
    if (pipe.read.fd < 0 || pipe.write.fd < 0) return errno;
    return 0;
}

ino_t inode_of(int fd) {
    struct stat st {};
    // 0 stands for an inode that could not be read.
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Adds the file action for one standard stream; `child_end` is the pipe end
// the child uses when the stream is piped.
void add_stream_action(SpawnSetup& setup, Stdio mode, int target, int child_end) {
    // Pipe dups the child's end onto the stream number. Null opens /dev/null read-only for stdin
    // and write-only for stdout and stderr. Inherit adds no action, so the child keeps the node's
    // stream.
    switch (mode) {
        case Stdio::Pipe:
            posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
            break;
        case Stdio::Null:
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Inherit:
            break;
    }
}

// Starts the child with posix_spawn; 0 or the error number.
int posix_spawn_child(const SpawnOptions& options, int stdin_end, int stdout_end, int stderr_end,
                      char* const* argv, char* const* envp, pid_t& pid) {
    SpawnSetup setup;
    add_stream_action(setup, options.stdin_mode, 0, stdin_end);
    add_stream_action(setup, options.stdout_mode, 1, stdout_end);
    add_stream_action(setup, options.stderr_mode, 2, stderr_end);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    // After the dups above, so the streams are in place before the rest goes.
    if (options.close_other_descriptors)
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The node ignores SIGPIPE and its threads may block signals; neither
    // must reach the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The child starts with an empty signal mask, and the default disposition is restored for
    // every signal, so an ignored SIGPIPE does not carry over.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // A group of 0 makes the child's own pid its group id.
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attr, flags);

    // Like a shell: a name without a slash is searched on PATH by posix_spawnp, and a name with
    // one is used as a path.
    const bool search_path = options.program.find('/') == std::string::npos;
    return search_path ? posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr,
                                      argv, envp)
                       : posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr,
                                     argv, envp);
}

}  // namespace

// Only piped streams get a pipe. If a later pipe fails, the earlier ones close through their
// OwnedFd members as the function returns.
Result<std::shared_ptr<ChildProcess>> spawn_child(const SpawnOptions& options) {
    PipePair in, out, err;
    for (auto [mode, pipe] :
         {std::pair{options.stdin_mode, &in}, std::pair{options.stdout_mode, &out},
          std::pair{options.stderr_mode, &err}}) {
        if (mode != Stdio::Pipe) continue;
        if (int e = make_pipe(*pipe)) return make_error(os_error_text(e));
    }

    // argv and envp point into these strings, so the strings must outlive the spawn call; argv[0]
    // is the program as given.
    std::vector<std::string> argv_text;
    argv_text.push_back(options.program);
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A whole environment in options.env replaces the node's; otherwise env_for_child merges
    // extra_env into it.
    std::vector<std::string> env_text =
        options.env ? *options.env : env_for_child(options.extra_env);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        options.parent_death_signal != 0
            ? fork_exec({.program = options.program.c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode},
                         .pipe_ends = {in.read.fd, out.write.fd, err.write.fd},
                         .cwd = options.cwd.empty() ? nullptr : options.cwd.c_str(),
                         .new_process_group = options.new_process_group,
                         .parent_death_signal = options.parent_death_signal},
                        pid)
            : posix_spawn_child(options, in.read.fd, out.write.fd, err.write.fd, argv.data(),
                                envp.data(), pid);
    // On failure no ChildProcess exists, and every pipe end closes with in, out and err.
    if (rc != 0) return make_error(os_error_text(rc));

    // The constructor is private to this friend function, so make_shared cannot be used.
    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    // open_pidfd can give a negative value; has_exited, wait_exit_event and kill then fall back on
    // waitid, sleeping and kill().
    child->pidfd_ = open_pidfd(pid);
    // A session leader leads its process group too.
    child->own_group_ = options.new_process_group || options.new_session;
    child->stdin_fd_ = in.write.release();
    // The inodes are recorded before release, while the read ends are still owned here;
    // kill_remaining_locked later finds the processes still holding them.
    if (out.read.fd >= 0)
        child->open_pipes_.push_back({ChildProcess::Stream::Out, inode_of(out.read.fd)});
    if (err.read.fd >= 0)
        child->open_pipes_.push_back({ChildProcess::Stream::Err, inode_of(err.read.fd)});
    child->stdout_fd_ = out.read.release();
    child->stderr_fd_ = err.read.release();
    return child;
}

// A handle that was neither reaped nor detached kills the tree and blocks until the child is
// reaped. The descriptors close in every case, including for a detached child.
ChildProcess::~ChildProcess() {
    {
        std::lock_guard guard(lock_);
        if (!reaped_ && !detached_) {
            kill_remaining_locked();
            reap_locked(true);
        }
    }
    for (int fd : {stdout_fd_, stderr_fd_, stdin_fd_, pidfd_}) {
        if (fd >= 0) close(fd);
    }
}

Status ChildProcess::write_stdin(std::string_view data) {
    std::lock_guard guard(stdin_lock_);
    // Reports EBADF's text when stdin was not piped or was already closed.
    if (stdin_fd_ < 0) return make_error(os_error_text(EBADF));
    return write_all_to_fd(stdin_fd_, data);
}

void ChildProcess::close_stdin() {
    std::lock_guard guard(stdin_lock_);
    // Closing the write end gives the child end of file on its input.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// The caller holds lock_. waitpid returns the pid once the child has exited, 0 under WNOHANG while
// it runs, and -1 on an error.
std::optional<ExitStatus> ChildProcess::reap_locked(bool block) {
    if (reaped_) return status_;
    for (;;) {
        int wait_status = 0;
        const pid_t r = waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = exit_status_from_wait(wait_status);
            reaped_ = true;
            return status_;
        }
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // ECHILD: someone else collected it; the status is lost.
        reaped_ = true;
        return status_;
    }
}

// Does not reap. A pidfd becomes readable once the child has exited. waitid with WNOWAIT leaves
// the child waitable, so reap_locked still gets its status. si_pid stays 0 unless a child
// reported.
bool ChildProcess::has_exited() {
    std::lock_guard guard(lock_);
    if (reaped_) return true;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

// Runs without lock_, and its result is not used: callers check again with try_wait. Without a
// pidfd, a timeout of 20 ms sleeps 20 ms, and -1 sleeps 50 ms per round.
void ChildProcess::wait_exit_event(int timeout_ms) {
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        poll(&p, 1, timeout_ms);
        return;
    }
    // Without pidfds (old kernels, strict sandboxes) exits are polled.
    const int tick = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(tick));
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    std::lock_guard guard(lock_);
    return reap_locked(false);
}

ExitStatus ChildProcess::wait() {
    for (;;) {
        if (auto status = try_wait()) return *status;
        wait_exit_event(-1);
    }
}

// A timeout of 0 gives one try_wait and then nothing. With 120 ms, the loop alternates between
// try_wait and pidfd waits for the time left until the deadline passes.
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = try_wait()) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_exit_event(static_cast<int>(left.count()));
    }
}

// The reaped_ check under lock_ ensures SIGKILL never reaches a pid that may have been reused.
void ChildProcess::kill() {
    std::lock_guard guard(lock_);
    if (reaped_) return;
    if (pidfd_ >= 0) {
        signal_pidfd(pidfd_, SIGKILL);
    } else {
        ::kill(pid_, SIGKILL);
    }
}

// The child, when not reaped, and each process holding an open output pipe become roots;
// kill_process_trees then ends them and their descendants.
void ChildProcess::kill_remaining_locked() {
    std::vector<pid_t> roots;
    if (!reaped_) roots.push_back(pid_);
    // After the child's exit its descendants have new parents; the ones that
    // still hold its output pipes are found through the pipes instead.
    std::vector<ino_t> inodes;
    inodes.reserve(open_pipes_.size());
    for (const auto& [stream, ino] : open_pipes_)
        inodes.push_back(ino);
    for (pid_t holder : pipe_holders(inodes))
        roots.push_back(holder);
    kill_process_trees(roots);
    // The unreaped child keeps its pid, so its group id cannot have been
    // given to anyone else.
    if (!reaped_) {
        const pid_t group = getpgid(pid_);
        // When getpgid fails, own_group_ from spawn time decides. The pid_ != getpgrp() test keeps
        // the node's own group out of the group kill.
        const bool leads_group = group == pid_ || (group < 0 && own_group_);
        if (leads_group && pid_ != getpgrp()) ::kill(-pid_, SIGKILL);
    }
}

// Blocks until the child is reaped, so a reader or waiter afterwards gets the stored status.
void ChildProcess::kill_tree() {
    std::lock_guard guard(lock_);
    kill_remaining_locked();
    reap_locked(true);
}

// Only the destructor looks at detached_; kill and kill_tree still act.
void ChildProcess::detach() {
    std::lock_guard guard(lock_);
    detached_ = true;
}

void kill_process_tree(ChildProcess& child) {
    child.kill_tree();
}

Result<RunOutput> run_captured(const SpawnOptions& options,
                               std::optional<std::chrono::milliseconds> limit) {
    auto spawned = spawn_child(options);
    if (!spawned) return make_error(spawned.error());
    return capture_child_run(**spawned, limit);
}

// The deadline counts from this call. On ReadEnd::Deadline, read_all has already killed and reaped
// the tree, so wait() below returns the stored status.
RunOutput capture_child_run(ChildProcess& child, std::optional<std::chrono::milliseconds> limit) {
    ReadOptions read_options;
    if (limit) read_options.deadline = std::chrono::steady_clock::now() + *limit;
    CapturedOutput captured = child.read_all(read_options);
    RunOutput result;
    result.timed_out = captured.end == ReadEnd::Deadline;
    result.out = std::move(captured.out);
    result.err = std::move(captured.err);
    if (read_options.deadline && !result.timed_out) {
        // The output may end long before the program does.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *read_options.deadline - std::chrono::steady_clock::now());
        // If the deadline has already passed, the wait is clamped to 0 and becomes a single check;
        // a child that is still running is then killed with its tree and counted as timed out.
        if (auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
            result.status = *status;
            return result;
        }
        child.kill_tree();
        result.timed_out = true;
    }
    // Reached with no limit (blocking until exit), after a deadline kill, or after kill_tree; in
    // the last two cases reap_locked returns status_ at once.
    result.status = child.wait();
    return result;
}

}  // namespace vornu
