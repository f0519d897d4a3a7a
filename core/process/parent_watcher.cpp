#include "core/process/parent_watcher.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/env.h"
#include "core/process/exit_process.h"
#include "core/process/pidfd.h"
#include "core/process/process_tree.h"
#include "core/thread_handler.h"

namespace vornu {
namespace {

std::atomic<bool> watcher_started{false};

// Waits until the parent is gone. Without pidfds, a parent that ended shows as
// a change of this process's parent.
void wait_for_parent_exit(pid_t parent) {
    const int fd = open_pidfd(parent);
    if (fd < 0) {
        if (errno == ESRCH) return;
        while (getppid() == parent)
            std::this_thread::sleep_for(kParentCheckInterval);
        return;
    }
    // The descriptor turns readable when the parent ends; nothing else wakes us.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    close(fd);
}

}  // namespace

void watch_parent_process(const Logger& logger, uint32_t parent_pid) {
    wait_for_parent_exit(static_cast<pid_t>(parent_pid));
    write_log(logger, "INFO",
              fmt::format("Parent process {} disappeared, shutting down process", parent_pid));
    exit_process(0);
}

void start_tray_detection(Logger logger) {
    if (watcher_started.load()) return;
    if (!env_equals("executedByTray", "true")) return;
    const auto parent = parent_pid_of(getpid());
    if (!parent || *parent <= 0) return;
    if (watcher_started.exchange(true)) return;
    auto thread = spawn_thread("", [logger = std::move(logger), parent = *parent] {
        watch_parent_process(logger, static_cast<uint32_t>(parent));
    });
    if (thread) thread->detach();
}

}  // namespace vornu
