// Reading a child's output: both pipes polled together, bounded after exit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/process/child_process.h"
#include "core/process/line_splitter.h"

namespace vornu {
namespace {

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point when, Clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    // Rounded up so a wake-up never comes just before the moment.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

}  // namespace

ReadEnd ChildProcess::read_streams(const std::vector<Stream>& streams,
                                   const ChunkCallback& on_stdout, const ChunkCallback& on_stderr,
                                   const ReadOptions& options) {
    struct Source {
        Stream stream;
        int fd;
        const ChunkCallback* callback;
    };
    std::vector<Source> sources;
    {
        std::lock_guard guard(lock_);
        for (Stream s : streams) {
            int& fd = s == Stream::Out ? stdout_fd_ : stderr_fd_;
            if (fd < 0) continue;
            sources.push_back({s, fd, s == Stream::Out ? &on_stdout : &on_stderr});
            fd = -1;
        }
    }

    const auto close_source = [&](Source& src) {
        close(src.fd);
        src.fd = -1;
        std::lock_guard guard(lock_);
        std::erase_if(open_pipes_, [&](const auto& p) { return p.first == src.stream; });
    };
    // A callback that throws still leaves no descriptor behind.
    struct CloseLeft {
        std::vector<Source>& sources;
        ~CloseLeft() {
            for (const auto& src : sources) {
                if (src.fd >= 0) close(src.fd);
            }
        }
    } close_left{sources};
    char buffer[kMaxReadBytes];
    const size_t read_size = std::clamp<size_t>(options.max_read_bytes, 1, sizeof buffer);
    // Reads once from a ready source; false at end of file or on an error.
    const auto read_once = [&](Source& src) {
        const ssize_t n = ::read(src.fd, buffer, read_size);
        if (n > 0) {
            if (*src.callback) (*src.callback)(std::string_view(buffer, static_cast<size_t>(n)));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        close_source(src);
        return false;
    };
    const auto any_open = [&] {
        return std::any_of(sources.begin(), sources.end(),
                           [](const Source& s) { return s.fd >= 0; });
    };

    ReadEnd end = ReadEnd::Eof;
    bool deadline_handled = false;
    std::optional<Clock::time_point> exited_at;
    while (any_open()) {
        auto now = Clock::now();
        if (!exited_at && (pidfd_ < 0 || deadline_handled) && has_exited()) exited_at = now;
        if (exited_at && now - *exited_at >= options.eof_grace) {
            // Someone outside our sight still holds the pipe: end the rest of
            // the tree and keep what is already buffered.
            {
                std::lock_guard guard(lock_);
                kill_remaining_locked();
            }
            for (auto& src : sources) {
                if (src.fd < 0) continue;
                fcntl(src.fd, F_SETFL, fcntl(src.fd, F_GETFL) | O_NONBLOCK);
                for (;;) {
                    const ssize_t n = ::read(src.fd, buffer, read_size);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    if (*src.callback) (*src.callback)(std::string_view(buffer, size_t(n)));
                }
                close_source(src);
            }
            return end == ReadEnd::Deadline ? end : ReadEnd::GaveUp;
        }
        if (options.deadline && !deadline_handled && now >= *options.deadline) {
            kill_tree();
            deadline_handled = true;
            end = ReadEnd::Deadline;
            continue;
        }

        int timeout = -1;
        const auto shorten = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        if (exited_at) shorten(millis_until(*exited_at + options.eof_grace, now));
        if (options.deadline && !deadline_handled) shorten(millis_until(*options.deadline, now));
        const bool watch_exit = !exited_at && pidfd_ >= 0 && !deadline_handled;
        if (!exited_at && !watch_exit) shorten(100);

        std::vector<pollfd> fds;
        for (const auto& src : sources) {
            if (src.fd >= 0) fds.push_back({src.fd, POLLIN, 0});
        }
        if (watch_exit) fds.push_back({pidfd_, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) continue;  // EINTR
        size_t i = 0;
        for (auto& src : sources) {
            if (src.fd < 0) continue;
            if (fds[i++].revents != 0) read_once(src);
        }
        if (watch_exit && fds.back().revents != 0) exited_at = Clock::now();
    }
    return end;
}

ReadEnd ChildProcess::read_output(const ChunkCallback& on_stdout, const ChunkCallback& on_stderr,
                                  const ReadOptions& options) {
    return read_streams({Stream::Out, Stream::Err}, on_stdout, on_stderr, options);
}

ReadEnd ChildProcess::read_stdout(const ChunkCallback& on_chunk, const ReadOptions& options) {
    return read_streams({Stream::Out}, on_chunk, {}, options);
}

ReadEnd ChildProcess::read_stderr(const ChunkCallback& on_chunk, const ReadOptions& options) {
    return read_streams({Stream::Err}, {}, on_chunk, options);
}

ReadEnd ChildProcess::read_lines(const ChunkCallback& on_stdout_line,
                                 const ChunkCallback& on_stderr_line, const ReadOptions& options) {
    LineSplitter out(on_stdout_line);
    LineSplitter err(on_stderr_line);
    const ReadEnd end = read_output([&](std::string_view c) { out.feed(c); },
                                    [&](std::string_view c) { err.feed(c); }, options);
    out.finish();
    err.finish();
    return end;
}

CapturedOutput ChildProcess::read_all(const ReadOptions& options) {
    CapturedOutput captured;
    captured.end = read_output([&](std::string_view c) { captured.out.append(c); },
                               [&](std::string_view c) { captured.err.append(c); }, options);
    return captured;
}

}  // namespace vornu
