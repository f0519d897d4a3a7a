// The node's one way of starting and supervising child processes.
//
// spawn_child starts a program with posix_spawn (a program that cannot start
// is an error, not exit 127); a child that must die with the node's spawning
// thread (parent_death_signal) is started with fork and exec instead, with a
// close-on-exec pipe that carries an exec failure back. Each standard stream is piped, /dev/null or
// inherited; the environment is the node's (env_for_child) plus additions,
// unless given whole; every descriptor the node opens is close-on-exec, so
// concurrent children never inherit each other's pipes. Signal dispositions
// and the signal mask are reset to defaults in the child. A detached child
// (new session, null streams, descriptors from 3 up closed) can outlive the
// node once its handle is detached.
//
// A ChildProcess may be shared between threads: one thread reads the output,
// another waits or kills. Reaping and signalling happen under one lock, so a
// pid that was already reaped is never signalled. The output readers poll the
// stdout and stderr pipes together (no deadlock on full pipes); after the
// child has exited they wait at most kEofGraceAfterExit for end of file (a
// grandchild may still hold the pipe), then kill what is left of the tree and
// return what was read. Dropping a ChildProcess that was neither reaped nor
// detached kills its whole tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/exit_status.h"
#include "core/result.h"

namespace vornu {

enum class Stdio { Pipe, Null, Inherit };

struct SpawnOptions {
    std::string program;  // a path, or a bare name searched on PATH
    std::vector<std::string> args;
    std::string cwd;                               // empty: the node's working folder
    std::map<std::string, std::string> extra_env;  // added to the node's environment
    std::optional<std::vector<std::string>> env;   // "NAME=value" entries replacing it all
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    bool new_process_group = false;
    // When not 0, the signal the child gets when the thread that spawned it
    // ends (the whole node dying included: SIGKILL, a crash). Set in the
    // child before exec; the child then checks once more that its parent
    // still runs, so a death between fork and the setting is not missed.
    // Such a child must be spawned by the thread that waits for it.
    int parent_death_signal = 0;
    // A session of its own (and so a process group of its own), for a child
    // that must outlive the node and its terminal.
    bool new_session = false;
    // Closes every descriptor from 3 up in the child, whatever its flags.
    bool close_other_descriptors = false;
};

// How long the readers wait for end of file once the child has exited.
inline constexpr std::chrono::milliseconds kEofGraceAfterExit{5000};

// The largest single read from an output pipe.
inline constexpr size_t kMaxReadBytes = 65536;

enum class ReadEnd {
    Eof,       // every piped stream reached end of file
    GaveUp,    // the child exited and end of file did not follow within the grace
    Deadline,  // the deadline passed; the tree was killed
};

struct ReadOptions {
    // When reached before end of file, the child's tree is killed and the
    // rest of the output is read.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds eof_grace = kEofGraceAfterExit;
    // The largest piece one read delivers to the callback (at most 65,536).
    size_t max_read_bytes = kMaxReadBytes;
};

using ChunkCallback = std::function<void(std::string_view)>;

struct CapturedOutput {
    std::string out;
    std::string err;
    ReadEnd end = ReadEnd::Eof;
};

class ChildProcess {
  public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's standard input (piped only). A
    // child that closed its input gives the error "Broken pipe".
    Status write_stdin(std::string_view data);
    void close_stdin();

    // Reads the piped stdout and stderr together until end of file, calling
    // the callbacks with each chunk as it arrives, on the calling thread.
    // Each stream can be read only once; a stream that is not piped, or
    // already taken by another reader, is skipped.
    ReadEnd read_output(const ChunkCallback& on_stdout, const ChunkCallback& on_stderr,
                        const ReadOptions& options = {});
    // The same for one stream, for callers with one reader thread per stream.
    ReadEnd read_stdout(const ChunkCallback& on_chunk, const ReadOptions& options = {});
    ReadEnd read_stderr(const ChunkCallback& on_chunk, const ReadOptions& options = {});
    // Line by line: each line without its "\n"; a last line without one is
    // delivered at end of file.
    ReadEnd read_lines(const ChunkCallback& on_stdout_line, const ChunkCallback& on_stderr_line,
                       const ReadOptions& options = {});
    CapturedOutput read_all(const ReadOptions& options = {});

    // The exit status when the child has exited (reaping it), else nothing.
    std::optional<ExitStatus> try_wait();
    // Waits for the exit and reaps.
    ExitStatus wait();
    // Waits at most `timeout`; nothing when the child still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

    // SIGKILL to the child alone (nothing when already reaped).
    void kill();
    // SIGKILL to the child, every descendant, every process still holding its
    // output pipes and, when the child leads its own process group, that
    // group (never the node's own); then reaps the child.
    void kill_tree();

    // Gives up supervision: the child is not killed when this is dropped.
    void detach();

  private:
    friend Result<std::shared_ptr<ChildProcess>> spawn_child(const SpawnOptions& options);
    ChildProcess() = default;

    enum class Stream { Out, Err };
    ReadEnd read_streams(const std::vector<Stream>& streams, const ChunkCallback& on_stdout,
                         const ChunkCallback& on_stderr, const ReadOptions& options);
    bool has_exited();
    void wait_exit_event(int timeout_ms);
    std::optional<ExitStatus> reap_locked(bool block);
    void kill_remaining_locked();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool own_group_ = false;

    std::mutex lock_;  // guards everything below
    bool reaped_ = false;
    bool detached_ = false;
    ExitStatus status_;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    // Inodes of the output pipes not yet at end of file: whoever still holds
    // them belongs to the child's tree.
    std::vector<std::pair<Stream, ino_t>> open_pipes_;

    std::mutex stdin_lock_;
    int stdin_fd_ = -1;
};

// Starts a child. The error text is the operating system's message
// ("No such file or directory").
Result<std::shared_ptr<ChildProcess>> spawn_child(const SpawnOptions& options);

// Ends the child's whole process tree and reaps the child; never reports.
void kill_process_tree(ChildProcess& child);

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // the limit passed and the tree was killed
};

// Starts a child, reads its piped output to the end and waits for it. With a
// limit, a child still running after it is killed with its tree.
Result<RunOutput> run_captured(const SpawnOptions& options,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The same for a child the caller started itself (to list it somewhere while
// it runs, say); the limit counts from this call. The child is reaped on return.
RunOutput capture_child_run(ChildProcess& child,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace vornu
