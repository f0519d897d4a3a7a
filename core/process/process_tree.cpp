#include "core/process/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/fd_write.h"
#include "core/process/pidfd.h"

namespace vornu {
namespace {

// Where a /proc link points, or empty when it cannot be read.
std::string link_target(const std::string& link) {
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return {};
    return std::string(target, static_cast<size_t>(n));
}

std::optional<pid_t> parse_pid(const char* text) {
    pid_t value = 0;
    const char* end = text;
    while (*end)
        ++end;
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
    return value;
}

// Calls `visit` with every numeric entry of /proc.
template <class F>
void for_each_pid(F&& visit) {
    DIR* dir = opendir("/proc");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        if (auto pid = parse_pid(entry->d_name)) visit(*pid);
    }
    closedir(dir);
}

// A process that cannot be opened (gone, or no pidfd support) gives -1.
struct PidHandle {
    pid_t pid;
    int fd;
};

// "pid (comm) state ..."; 0 when the process cannot be read (gone).
char state_of(pid_t pid) {
    const auto read = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = read ? *read : std::string();
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// SIGSTOP takes effect on the way back to user space: a fork under way when it
// was sent completes first, and its child may enter the process table after
// the next listing. Once a process shows as stopped (or ended), every child it
// made is listed. Bounded: a process stuck in the kernel does not hold us.
void wait_until_stopped(const std::vector<PidHandle>& handles) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& h : handles) {
        for (;;) {
            const char state = state_of(h.pid);
            if (state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X') break;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void send_signal(const PidHandle& h, int sig) {
    if (h.fd >= 0) {
        signal_pidfd(h.fd, sig);
    } else {
        kill(h.pid, sig);
    }
}

}  // namespace

std::optional<pid_t> parent_pid_of(pid_t pid) {
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
    const auto read = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = read ? *read : std::string();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::vector<ProcEntry> list_processes() {
    std::vector<ProcEntry> result;
    for_each_pid([&](pid_t pid) {
        if (auto ppid = parent_pid_of(pid)) result.push_back({pid, *ppid});
    });
    return result;
}

std::vector<pid_t> descendants_of(pid_t root, const std::vector<ProcEntry>& processes) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& p : processes)
        children.emplace(p.ppid, p.pid);
    std::vector<pid_t> result;
    std::vector<pid_t> pending{root};
    std::set<pid_t> seen{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            if (!seen.insert(it->second).second) continue;
            result.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return result;
}

bool is_descendant_of(pid_t pid, pid_t ancestor, const std::vector<ProcEntry>& processes) {
    std::map<pid_t, pid_t> parent;
    for (const auto& p : processes)
        parent[p.pid] = p.ppid;
    std::set<pid_t> seen;
    for (pid_t current = pid; seen.insert(current).second;) {
        auto it = parent.find(current);
        if (it == parent.end() || it->second <= 0) return false;
        if (it->second == ancestor) return true;
        current = it->second;
    }
    return false;
}

std::vector<pid_t> pipe_holders(const std::vector<ino_t>& pipe_inodes) {
    std::set<std::string> wanted;
    for (ino_t ino : pipe_inodes)
        wanted.insert("pipe:[" + std::to_string(ino) + "]");
    std::vector<pid_t> result;
    if (wanted.empty()) return result;
    const pid_t self = getpid();
    const std::string own_program = link_target("/proc/self/exe");
    const auto starting_sibling = [&](pid_t pid) {
        return !own_program.empty() && parent_pid_of(pid) == self &&
               link_target("/proc/" + std::to_string(pid) + "/exe") == own_program;
    };
    const auto holds_one = [&](pid_t pid) {
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(fd_dir.c_str());
        if (!dir) return false;
        bool holds = false;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_dir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) continue;
            if (wanted.count(std::string(target, static_cast<size_t>(n)))) {
                holds = true;
                break;
            }
        }
        closedir(dir);
        return holds;
    };
    for_each_pid([&](pid_t pid) {
        if (pid == self || !holds_one(pid)) return;
        // A sibling seen before its exec may have run it since: its copies of
        // the pipes closed then, so it is a holder only if it still holds one.
        if (!starting_sibling(pid) && holds_one(pid)) result.push_back(pid);
    });
    return result;
}

void kill_process_trees(const std::vector<pid_t>& roots) {
    const pid_t self = getpid();
    std::vector<PidHandle> frozen;
    std::set<pid_t> members;

    // A member found through its parent link is only taken when, once opened,
    // it still has a frozen parent: then the pidfd is surely the right process.
    const auto freeze = [&](pid_t pid, std::optional<pid_t> expected_parent) {
        if (pid == self || members.count(pid)) return false;
        PidHandle handle{pid, open_pidfd(pid)};
        if (handle.fd < 0 && errno == ESRCH) return false;
        if (expected_parent && parent_pid_of(pid) != expected_parent) {
            if (handle.fd >= 0) close(handle.fd);
            return false;
        }
        send_signal(handle, SIGSTOP);
        frozen.push_back(handle);
        members.insert(pid);
        return true;
    };

    for (pid_t root : roots)
        freeze(root, std::nullopt);
    // Stopped processes cannot fork; a fork already under way shows up once
    // its parent is stopped. Bounded so a process table in flux cannot keep us here.
    for (int round = 0; round < 16; ++round) {
        bool grew = false;
        wait_until_stopped(frozen);
        const auto processes = list_processes();
        for (const auto& p : processes) {
            if (members.count(p.ppid) && freeze(p.pid, p.ppid)) grew = true;
        }
        if (!grew) break;
    }
    for (const auto& handle : frozen) {
        send_signal(handle, SIGKILL);
        if (handle.fd >= 0) close(handle.fd);
    }
}

bool process_runs_program(pid_t pid, const std::string& name) {
    const auto base_name = [](std::string path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<size_t>(n));
        // A program replaced on disk after it started reads "<path> (deleted)".
        const std::string deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        if (base_name(exe) == name) return true;
    }
    const auto read = read_whole_file(dir + "/cmdline");
    const std::string cmdline = read ? *read : std::string();
    return !cmdline.empty() && base_name(cmdline.substr(0, cmdline.find('\0'))) == name;
}

}  // namespace vornu
